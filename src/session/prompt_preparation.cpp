/*
 * Turns a user's prompt into the text sent to an agent and books the project context it carried.
 * prepare_session_prompt copies the session's scope, gathers the contributions and lets the
 * composer fit them to the budgets; it books nothing itself. Its pending delivery has to go to
 * finish_prompt_dispatch with the send's result, which books it on success. Slash commands and
 * unknown sessions skip this and return the prompt unchanged.
 */
#include "session/prompt_preparation.h"

#include <algorithm>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "project_context/context_composer.h"
#include "session/context_contributions.h"
#include "session/lock_ranks.h"
#include "session/prompt_scope.h"
#include "settings/app_settings.h"

namespace ravel::session {

namespace {

bool slash_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

// Null when there is no manager or the manager gives no runtime; both callers test for it.
project_context::SessionRuntime* runtime_of(AppState& state) {
    return state.project_context_manager ? state.project_context_manager->session_runtime() : nullptr;
}

// Out-of-range settings are pulled into range, not refused. The documentation budget gets 128 on
// top of its clamped setting, so 5000 gives 11872 + 128 = 12000 and 60000 gives 50128.
project_context::CompositionBudgets prompt_budgets(AppSettings const& settings) {
    project_context::CompositionBudgets budgets;
    budgets.combined = std::clamp<std::uint32_t>(settings.project_context.combined_context_budget_chars, 8000, 50000);
    budgets.project_context = 12000;
    budgets.recall = 12000;
    budgets.documentation =
        std::clamp<std::uint32_t>(settings.documentation_context_budget_chars, 11872, 50000) + std::size_t{128};
    return budgets;
}

}  // namespace

bool is_cli_slash_command(std::string_view text) {
    std::string_view rest = trim_start(text);
    if (rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() && slash_name_char(rest[length])) ++length;
    if (length == 0) return false;
    // The name ends at the end of the text or at white space.
    std::string_view const after = rest.substr(length);
    // Trimming shortens the rest only when it starts with white space: "/compact now" passes,
    // while "/usr/bin" stops at the second slash and counts as ordinary text.
    return after.empty() || trim_start(after).size() < after.size();
}

PreparedSessionPrompt prepare_session_prompt(AppState& state, std::string const& session_id,
                                             std::string const& prompt, AppSettings const& settings,
                                             recall::PromptEnricher* enricher) {
    if (is_cli_slash_command(prompt)) return {prompt, std::nullopt};
    std::optional<PromptScope> scope;
    {
        // The scope is a copy, so the session lock is released before the contributions are built.
        auto sessions = lock_ranked(state.sessions, LockRank::SessionSummaries);
        if (auto it = sessions->find(session_id); it != sessions->end()) scope = PromptScope::from_session(it->second);
    }
    if (!scope) return {prompt, std::nullopt};

    PromptContributions built = build_contributions(state, *scope, prompt, settings, enricher);

    // The session's first packet goes out behind the bootstrap line.
    bool bootstrap_included = false;
    project_context::SessionRuntime* runtime = runtime_of(state);
    auto& packet = built.project_context.contribution;
    if (runtime && !runtime->bootstrap_was_delivered(session_id) &&
        packet.status == project_context::ContributionStatus::Ready && !trim(packet.text).empty()) {
        // packet refers into built, so the composer below receives the longer text. The flag alone
        // marks nothing as delivered: a packet the composer drops gives no pending delivery.
        packet.text = fmt::format("{}\n\n{}", kProjectContextBootstrapLine, packet.text);
        bootstrap_included = true;
    }

    auto composed = project_context::compose_with_budgets_observed(
        prompt, {built.recall, built.documentation, built.project_context.contribution}, prompt_budgets(settings));
    auto pending = pending_project_context_delivery(composed.included, composed.sizes, built.project_context.citations,
                                                    bootstrap_included);
    return {std::move(composed.text), std::move(pending)};
}

std::expected<void, std::string> finish_prompt_dispatch(AppState& state, std::string const& session_id,
                                                        std::optional<PendingProjectContextDelivery> pending,
                                                        std::expected<void, std::string> sent) {
    // A failed send does not mark the bootstrap line as delivered, so a later prompt can carry it
    // again.
    if (sent && pending) {
        if (auto* runtime = runtime_of(state)) record_project_context_delivery(*runtime, session_id, *pending);
    }
    return sent;
}

}  // namespace ravel::session
