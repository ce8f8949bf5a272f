#include "team/team_messages.h"

#include <fmt/format.h>

#include "core/text.h"
#include "team/team_protocol.h"

namespace ravel::team {

std::string team_envelope(std::uint64_t seq, std::string_view sender, std::string_view subject) {
    return fmt::format("[team #{} from:{} re:{}]", seq, sender, subject);
}

std::string build_assignment_message(std::uint64_t seq, TeamPlanTask const& task, std::uint64_t generation) {
    std::string const owned = task.files.empty()
                                  ? std::string("(none declared \u2014 claim paths via a need_paths report before writing)")
                                  : join(task.files, ", ");
    std::string_view const goal = task.goal.empty() ? std::string_view("see title") : std::string_view(task.goal);
    return fmt::format(
        "{}\nAssignment {} (generation {}): {}\nGoal: {}\nYou OWN these paths: {}\n"
        "Do not modify anything outside them; if you need another path, stop and report need_paths. Do not run git "
        "write commands. End with a {} block and copy `assignmentGeneration` exactly as {}.",
        team_envelope(seq, kHarnessSender, "assignment"), task.id, generation, task.title, goal, owned,
        kTeamReportTag, generation);
}

std::string build_nudge_message(std::uint64_t seq, std::string_view task_id) {
    return fmt::format("{}\nContinue {} and report status (a {} block) \u2014 the board shows no progress.",
                       team_envelope(seq, kHarnessSender, "nudge"), task_id, kTeamReportTag);
}

std::string build_reask_message(std::uint64_t seq, std::string_view tag, ParseFailure const& failure) {
    return fmt::format(
        "{}\nYour last reply's ```{}``` block could not be used ({}). Reply again with ONLY a corrected fenced {} "
        "block.",
        team_envelope(seq, kHarnessSender, "conflict"), tag, failure.reason(), tag);
}

std::string build_digest_message(std::uint64_t seq, std::vector<std::string> const& lines) {
    return fmt::format("{}\n{}\nDecide: verify / reassign / new plan / finish.",
                       team_envelope(seq, kHarnessSender, "status"), join(lines, "\n"));
}

std::string build_verification_message(std::uint64_t seq, std::uint64_t wave, std::string_view base_checkpoint,
                                       std::string_view fingerprint,
                                       std::vector<std::pair<std::string, std::string>> const& summaries) {
    std::vector<std::string> lines;
    lines.reserve(summaries.size());
    for (auto const& [label, text] : summaries) lines.push_back(fmt::format("- {}: {}", label, text));
    return fmt::format(
        "{}\nVERIFY WAVE {} AS ONE BOUNDED BARRIER.\nBase checkpoint: {}\nExact diff fingerprint: {}\n"
        "Worker summaries:\n{}\n"
        "Inspect the combined `git diff {}` once and run the relevant quality gates once. Do not delegate, spawn "
        "agents, ask workers to cross-review, or repeat already-passing gates. Return exactly one evidence-backed "
        "fenced block:\n```{}\n"
        "{{\"wave\":{},\"fingerprint\":\"{}\",\"status\":\"pass|fail\",\"summary\":\"<=120 words\","
        "\"failedTasks\":[\"T1\"],\"checks\":[{{\"name\":\"test/typecheck/review\",\"passed\":true,"
        "\"evidence\":\"command/result or concrete diff evidence\"}}]}}\n```",
        team_envelope(seq, kHarnessSender, "verification"), wave + 1, base_checkpoint, fingerprint, join(lines, "\n"),
        base_checkpoint, kTeamVerificationTag, wave, fingerprint);
}

std::string build_verification_reask_message(std::uint64_t seq, std::uint64_t wave, std::string_view fingerprint,
                                             ParseFailure const& failure) {
    return fmt::format(
        "{}\nThe verifier verdict was unusable ({}). Reply once more with ONLY a corrected ```{}``` block for wave {} "
        "and fingerprint `{}`; retain concrete check evidence.",
        team_envelope(seq, kHarnessSender, "verification_reask"), failure.reason(), kTeamVerificationTag, wave,
        fingerprint);
}

std::string UnknownMessagingPort::message() const {
    return fmt::format("unknown Team messaging port {}", text);
}

std::expected<MessagingPortKind, UnknownMessagingPort> messaging_port_from_config(std::string_view text) {
    std::string_view const trimmed = trim(text);
    if (trimmed.empty() || trimmed == "injected_turns") return MessagingPortKind::InjectedTurns;
    if (trimmed == "mcp_bus") return MessagingPortKind::McpBus;
    return std::unexpected(UnknownMessagingPort{std::string(trimmed)});
}

}  // namespace ravel::team
