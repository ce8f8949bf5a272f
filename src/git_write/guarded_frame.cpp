#include "git_write/guarded_frame.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "runtime/own_task.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::op_error;

GitWriteOutcome run_guarded_git_write(AppState& state, TaskPool& pool, std::string const& project_path,
                                      GuardedWriteTexts const& texts, std::function<GitWriteOutcome()> operation,
                                      std::function<std::expected<void, git::GitOpError>()> precheck) {
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return op_error(GitErrorKind::Unknown, std::string(texts.lock_failure), guard.error());
    if (!texts.label.empty()) {
        if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, project_path); !allowed)
            return op_error(GitErrorKind::BranchMismatch,
                            fmt::format("The supervised integration receipt no longer authorizes {}. Nothing was "
                                        "changed.",
                                        texts.label),
                            allowed.error());
    }
    if (precheck)
        if (auto ok = precheck(); !ok) return std::unexpected(ok.error());
    // The task owns the lock and drops it the moment the operation returns.
    auto outcome = run_on_own_task(pool, [held = std::make_shared<worktree::WorktreeLifecycleGuard>(std::move(*guard)),
                                          operation = std::move(operation)]() mutable {
        auto result = operation();
        held.reset();
        return result;
    });
    if (!outcome) return op_error(GitErrorKind::Unknown, std::string(texts.task_stopped), outcome.error());
    return std::move(*outcome);
}

}  // namespace ravel::git_write
