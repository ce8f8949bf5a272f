/*
 * Asks four sources in turn whether something can still write into the target's checkout and stops
 * at the first refusal. The terminal, hidden-session and build checks come first; the process
 * proof runs last, on a task of its own. The scopes hold just the target's worktree path, and the
 * session id is passed along to the terminal and build checks.
 */
#include "disk_cleanup/writer_absence.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "disk_cleanup/cleanup_targets.h"
#include "process/absence_proofs.h"
#include "project_tools/build_runs.h"
#include "runtime/own_task.h"
#include "session/hidden_writers.h"
#include "terminal/terminal_pool.h"

namespace ravel::disk_cleanup {

std::expected<void, std::string> ensure_candidate_workspace_writers_absent(TaskPool& pool, AppState& state,
                                                                           TerminalPool& terminals,
                                                                           CleanupTarget const& target) {
    std::vector<std::string> const scopes{target.worktree_path};
    if (auto terminal = terminals.reject_repository_writers(target.session_id, scopes); !terminal)
        return std::unexpected(fmt::format("Integrated terminal writer is still active: {}", terminal.error()));
    if (auto hidden = session::reject_repository_scoped_hidden_writers(pool, state, scopes); !hidden)
        return std::unexpected(fmt::format("Hidden repository writer is still active: {}", hidden.error()));
    if (auto build = reject_workspace_build_writers(state, target.session_id, target.worktree_path); !build)
        return std::unexpected(build.error());
    // The task gets its own copy of the path, independent of target's lifetime.
    auto proven = run_on_own_task(pool, [checkout = std::filesystem::path(target.worktree_path)] {
        return pid_tracker::prove_workspace_writer_process_absent(checkout);
    });
    // The outer result tells whether the task ran, the inner one what it proved; both must
    // succeed.
    if (!proven) return std::unexpected(fmt::format("Workspace-writer absence proof task failed: {}", proven.error()));
    if (!*proven)
        return std::unexpected(
            fmt::format("A durable workspace writer can still access this checkout: {}", proven->error().message()));
    return {};
}

}  // namespace ravel::disk_cleanup
