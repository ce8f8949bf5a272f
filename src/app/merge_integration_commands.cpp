/*
 * Exposes the stored integration runs as commands that forward to the merge_integration functions
 * and return their results untouched. Reserving and persisting take a whole run, while the others
 * work by run id or list. Commands that change an existing run also carry the revision the caller
 * last saw.
 */
#include "app/merge_integration_commands.h"

#include <cstdint>
#include <string>

#include "app_state/app_state.h"
#include "merge_integration/receipt_commands.h"
#include "merge_integration/receipt_json.h"
#include "shell/command.h"
#include "terminal/terminal_pool.h"

namespace ravel {

void register_merge_integration_commands(CommandRegistry& r) {
    namespace mi = merge_integration;
    using S = std::string;
    auto const async = CommandMode::Async;
    // The one command here that needs the terminal pool and the task pool. It takes no expected
    // revision, unlike the three that follow.
    add_command(r, "reserve_merge_integration_run", async,
                args(app_context("app"), state<AppState>("state"), state<TerminalPool>("terminalPool"),
                     arg<MergeIntegrationRun>("run")),
                [](CommandContext const& app, AppState& state, TerminalPool& terminals, MergeIntegrationRun const& run) {
                    return mi::reserve_merge_integration_run(state, app.pool, terminals, run);
                });
    // The revision travels beside the run, so the caller's expectation stays separate from the
    // content to be stored.
    add_command(r, "persist_merge_integration_run", async,
                args(state<AppState>("state"), arg<MergeIntegrationRun>("run"), arg<std::int64_t>("expectedRevision")),
                [](AppState& state, MergeIntegrationRun const& run, std::int64_t revision) {
                    return mi::persist_merge_integration_run(state, run, revision);
                });
    add_command(r, "dismiss_merge_integration_run", async,
                args(state<AppState>("state"), arg<S>("runId"), arg<std::int64_t>("expectedRevision")),
                [](AppState& state, S const& run_id, std::int64_t revision) {
                    return mi::dismiss_merge_integration_run(state, run_id, revision);
                });
    // Differs from dismissing by the acknowledgement, a required string that is passed on without
    // being checked here.
    add_command(r, "force_release_merge_integration_run", async,
                args(state<AppState>("state"), arg<S>("runId"), arg<std::int64_t>("expectedRevision"),
                     arg<S>("acknowledgement")),
                [](AppState& state, S const& run_id, std::int64_t revision, S const& acknowledgement) {
                    return mi::force_release_merge_integration_run(state, run_id, revision, acknowledgement);
                });
    // The two reading commands are synchronous; those above are asynchronous. includeTerminal is a
    // required bool, so the caller has to choose.
    add_command(r, "list_merge_integration_runs", CommandMode::Sync,
                args(state<AppState>("state"), arg<bool>("includeTerminal")),
                [](AppState& state, bool include_terminal) {
                    return mi::list_merge_integration_runs(state, include_terminal);
                });
    add_command(r, "load_merge_integration_run", CommandMode::Sync, args(state<AppState>("state"), arg<S>("runId")),
                [](AppState& state, S const& run_id) { return mi::load_merge_integration_run(state, run_id); });
}

}  // namespace ravel
