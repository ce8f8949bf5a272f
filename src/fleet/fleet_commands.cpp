/*
 * Carries the fleet's IPC commands from their named arguments to the operations that do the git
 * work. A registered lambda passes its arguments to one of the public functions, which packs them
 * into a closure for run_fleet_command; that helper alone takes the lock, asks the guard and
 * starts the task. The closures own their strings, so nothing in them refers back to the caller's
 * arguments. A refusal from the operation reaches the caller with its text unchanged, while a
 * failure of the task itself is wrapped in wording that names the command.
 */
#include "fleet/fleet_commands.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "app_state/app_state.h"
#include "runtime/own_task.h"
#include "shell/command.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::fleet {

namespace {

// The lifecycle lock, the supervised-integration guard for the project's
// repository, then the operation on its own pool task; the lock is dropped
// once the operation returns.
template <class T>
FleetResult<T> run_fleet_command(AppState& state, TaskPool& pool, std::string const& project_path,
                                 std::string_view task_failure, std::function<FleetResult<T>()> operation) {
    // Taken before the ownership question, so that the guard's answer and the operation fall under
    // one hold of the lock. The guard has to stay a named local: a discarded temporary would
    // release it before the operation ran.
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Without a database the ownership question cannot be asked, and that counts as a refusal, not
    // as permission.
    if (!state.db)
        return std::unexpected(std::string("Couldn't inspect supervised integration ownership: no database"));
    if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, project_path); !allowed)
        return std::unexpected(std::move(allowed.error()));
    // The result has two layers: the outer error says the task failed, the inner one is the
    // operation's own FleetResult, returned as it is.
    auto outcome = run_on_own_task(pool, std::move(operation));
    // The pattern is a parameter, so fmt cannot check it at compile time and needs fmt::runtime.
    // Each pattern must hold exactly one {}: with none the cause would be lost, with two fmt would
    // throw.
    if (!outcome) return std::unexpected(fmt::format(fmt::runtime(task_failure), outcome.error()));
    return std::move(*outcome);
}

}  // namespace

FleetResult<FleetIntegrationWorkspace> create_fleet_integration_workspace(AppState& state, TaskPool& pool,
                                                                          std::string const& project_path,
                                                                          std::string const& expected_head) {
    // The result type is spelled out because it cannot be deduced from a lambda passed where a
    // std::function is expected.
    return run_fleet_command<FleetIntegrationWorkspace>(
        state, pool, project_path, "Fleet integration workspace task failed: {}",
        [project_path, expected_head] { return create_fleet_integration_workspace_inner(project_path, expected_head); });
}

FleetResult<> remove_fleet_integration_workspace(AppState& state, TaskPool& pool, std::string const& project_path,
                                                 std::string const& branch, std::string const& expected_worktree_path,
                                                 std::string const& expected_head) {
    return run_fleet_command<void>(state, pool, project_path, "Fleet integration cleanup task failed: {}",
                                   [project_path, branch, expected_worktree_path, expected_head] {
                                       // The path checked by the guard and the one captured here
                                       // are the same project_path; they must stay the same, or
                                       // the guard would answer for another repository.
                                       return remove_owned_fleet_workspace_at(project_path, branch,
                                                                              expected_worktree_path, expected_head,
                                                                              /*allow_unresolved=*/false);
                                   });
}

FleetResult<FleetApplyResult> fleet_apply_staged_head(AppState& state, TaskPool& pool, FleetApplyRequest request) {
    // Copied before the request is moved into the closure. run_fleet_command takes the path by
    // reference, so passing request.project_path directly would leave the guard reading a
    // moved-from string.
    auto project = request.project_path;
    return run_fleet_command<FleetApplyResult>(
        state, pool, project, "Guarded Fleet apply task failed: {}",
        [request = std::move(request)] { return fleet_apply_staged_head_inner(request); });
}

FleetResult<FleetMergeResult> fleet_merge_branch_guarded(AppState& state, TaskPool& pool, FleetMergeRequest request) {
    // The guard needs its own copy here too, as the closure takes over the whole request.
    auto project = request.project_path;
    return run_fleet_command<FleetMergeResult>(
        state, pool, project, "Guarded Fleet merge task failed: {}",
        [request = std::move(request)] { return fleet_merge_branch_guarded_inner(request); });
}

void register_fleet_commands(CommandRegistry& r) {
    using S = std::string;
    auto const async = CommandMode::Async;
    // The names in args are what the caller sends, and they are matched to the lambda's parameters
    // by position. As the values are all strings, swapping two of them still compiles and would
    // only show at run time.
    add_command(r, "create_fleet_integration_workspace", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("projectPath"), arg<S>("expectedHead")),
                [](CommandContext const& app, AppState& state, S const& project, S const& head) {
                    return create_fleet_integration_workspace(state, app.pool, project, head);
                });
    add_command(r, "remove_fleet_integration_workspace", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("projectPath"), arg<S>("branch"),
                     arg<S>("expectedWorktreePath"), arg<S>("expectedHead")),
                [](CommandContext const& app, AppState& state, S const& project, S const& branch, S const& path,
                   S const& head) { return remove_fleet_integration_workspace(state, app.pool, project, branch, path, head); });
    add_command(r, "fleet_apply_staged_head", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("projectPath"), arg<S>("stagedBranch"),
                     arg<S>("stagedHead"), arg<S>("stagedWorktreePath"), arg<S>("expectedBranch"),
                     arg<S>("expectedHead")),
                [](CommandContext const& app, AppState& state, S const& project, S const& staged_branch,
                   S const& staged_head, S const& staged_path, S const& branch, S const& head) {
                    // The request is filled by position from six strings, so this order must
                    // follow the fields of FleetApplyRequest: the staged side first, then the
                    // destination's branch and head.
                    return fleet_apply_staged_head(
                        state, app.pool, FleetApplyRequest{project, staged_branch, staged_head, staged_path, branch, head});
                });
    add_command(r, "fleet_merge_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("projectPath"),
                     arg<S>("integrationWorktreePath"), arg<S>("source"), arg<S>("expectedSourceHead"),
                     arg<S>("workerWorktreePath"), arg<S>("expectedBranch"), arg<S>("expectedHead")),
                [](CommandContext const& app, AppState& state, S const& project, S const& integration, S const& source,
                   S const& source_head, S const& worker, S const& branch, S const& head) {
                    // Seven strings fill the request by position; source_head belongs to source,
                    // while the last two, branch and head, are the expected ones.
                    return fleet_merge_branch_guarded(
                        state, app.pool,
                        FleetMergeRequest{project, integration, source, source_head, worker, branch, head});
                });
}

}  // namespace ravel::fleet
