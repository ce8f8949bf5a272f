/*
 * Builds the texts that the harness sends to team members and reads the setting that chooses their
 * transport. Each message builder fills in a body and passes it to team_message, which escapes
 * lines that could pass for an envelope and puts the real envelope in front. The bodies contain
 * text from plans, summaries and parse failures, so new builders should take the same path.
 * Nothing is sent or stored here; the caller supplies the sequence number.
 */
#include "team/team_messages.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "team/team_protocol.h"

namespace ravel::team {

std::string team_envelope(std::uint64_t seq, std::string_view sender, std::string_view subject) {
    return fmt::format("[team #{} from:{} re:{}]", seq, sender, subject);
}

namespace {

// A character that ends a line for a reader of the text.
bool breaks_line(char32_t c) {
    // Beyond the newline this covers carriage return, vertical tab, form feed, next line (U+0085)
    // and the Unicode line and paragraph separators. A bracket after any of them would look like
    // the start of a line.
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A character that shows nothing at the start of a line: white space, control
// and format characters (zero-width spaces and joiners, direction marks, the
// byte-order mark, the soft hyphen).
bool invisible(char32_t c) {
    return is_unicode_white_space(c) || is_control_code_point(c) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF;
}

}  // namespace

std::string without_envelope_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool line_start = true;
    for (std::size_t pos = 0; pos < text.size();) {
        CodePoint const c = code_point_at(text, pos);
        // Invisible characters leave line_start set, so a bracket behind them is still caught: two
        // spaces and "[team" become two spaces and "\[team". The first visible character ends the
        // search, so "see [1]" stays unchanged.
        if (line_start && !breaks_line(c.value) && !invisible(c.value)) {
            if (c.value == '[' || c.value == 0xFF3B) out += '\\';  // also the full-width bracket
            line_start = false;
        }
        if (breaks_line(c.value)) line_start = true;
        // The original bytes are copied, so the added backslashes are the only change to the text.
        // The loop moves on by the length of the code point, which therefore must not be zero.
        out.append(text.substr(pos, c.length));
        pos += c.length;
    }
    return out;
}

std::string team_message(std::uint64_t seq, std::string_view subject, std::string_view body) {
    // Only the body is filtered. Filtering the joined text would escape the bracket of the real
    // envelope too.
    return team_envelope(seq, kHarnessSender, subject) + "\n" + without_envelope_lines(body);
}

// The generation appears twice, in the heading and as the value to copy into the report, so both
// must come from the same argument. Empty file lists and goals are replaced by words that tell the
// worker what to do.
std::string build_assignment_message(std::uint64_t seq, TeamPlanTask const& task, std::uint64_t generation) {
    std::string const owned = task.files.empty()
                                  ? std::string("(none declared \u2014 claim paths via a need_paths report before writing)")
                                  : join(task.files, ", ");
    std::string_view const goal = task.goal.empty() ? std::string_view("see title") : std::string_view(task.goal);
    return team_message(
        seq, "assignment",
        fmt::format("Assignment {} (generation {}): {}\nGoal: {}\nYou OWN these paths: {}\n"
                    "Do not modify anything outside them; if you need another path, stop and report need_paths. Do "
                    "not run git write commands. End with a {} block and copy `assignmentGeneration` exactly as {}.",
                    task.id, generation, task.title, goal, owned, kTeamReportTag, generation));
}

std::string build_nudge_message(std::uint64_t seq, std::string_view task_id) {
    return team_message(
        seq, "nudge",
        fmt::format("Continue {} and report status (a {} block) \u2014 the board shows no progress.", task_id,
                    kTeamReportTag));
}

std::string build_reask_message(std::uint64_t seq, std::string_view tag, ParseFailure const& failure) {
    return team_message(
        seq, "conflict",
        fmt::format("Your last reply's ```{}``` block could not be used ({}). Reply again with ONLY a corrected "
                    "fenced {} block.",
                    tag, failure.reason(), tag));
}

// The lines are joined before filtering, so each of them is checked as a line of its own.
std::string build_digest_message(std::uint64_t seq, std::vector<std::string> const& lines) {
    return team_message(seq, "status", join(lines, "\n") + "\nDecide: verify / reassign / new plan / finish.");
}

// The heading counts waves from one, while the JSON template keeps the number as passed: wave 0
// reads "VERIFY WAVE 1" above "wave":0. Doubled braces in the format string give single ones in
// the template.
std::string build_verification_message(std::uint64_t seq, std::uint64_t wave, std::string_view base_checkpoint,
                                       std::string_view fingerprint,
                                       std::vector<std::pair<std::string, std::string>> const& summaries) {
    std::vector<std::string> lines;
    lines.reserve(summaries.size());
    for (auto const& [label, text] : summaries) lines.push_back(fmt::format("- {}: {}", label, text));
    return team_message(
        seq, "verification",
        fmt::format(
            "VERIFY WAVE {} AS ONE BOUNDED BARRIER.\nBase checkpoint: {}\nExact diff fingerprint: {}\n"
            "Worker summaries:\n{}\n"
            "Inspect the combined `git diff {}` once and run the relevant quality gates once. Do not delegate, spawn "
            "agents, ask workers to cross-review, or repeat already-passing gates. Return exactly one evidence-backed "
            "fenced block:\n```{}\n"
            "{{\"wave\":{},\"fingerprint\":\"{}\",\"status\":\"pass|fail\",\"summary\":\"<=120 words\","
            "\"failedTasks\":[\"T1\"],\"checks\":[{{\"name\":\"test/typecheck/review\",\"passed\":true,"
            "\"evidence\":\"command/result or concrete diff evidence\"}}]}}\n```",
            wave + 1, base_checkpoint, fingerprint, join(lines, "\n"), base_checkpoint, kTeamVerificationTag, wave,
            fingerprint));
}

// Names the wave as it stands in the JSON block, without the added one of the verification
// heading, so wave 0 is called 0 here.
std::string build_verification_reask_message(std::uint64_t seq, std::uint64_t wave, std::string_view fingerprint,
                                             ParseFailure const& failure) {
    return team_message(
        seq, "verification_reask",
        fmt::format("The verifier verdict was unusable ({}). Reply once more with ONLY a corrected ```{}``` block for "
                    "wave {} and fingerprint `{}`; retain concrete check evidence.",
                    failure.reason(), kTeamVerificationTag, wave, fingerprint));
}

std::string UnknownMessagingPort::message() const {
    return fmt::format("unknown Team messaging port {}", text);
}

// The comparison is case-sensitive after trimming, so "MCP_BUS" is an error, and that error holds
// the trimmed text.
std::expected<MessagingPortKind, UnknownMessagingPort> messaging_port_from_config(std::string_view text) {
    std::string_view const trimmed = trim(text);
    if (trimmed.empty() || trimmed == "injected_turns") return MessagingPortKind::InjectedTurns;
    if (trimmed == "mcp_bus") return MessagingPortKind::McpBus;
    return std::unexpected(UnknownMessagingPort{std::string(trimmed)});
}

}  // namespace ravel::team
