// The frame every guarded git write runs in, the integration commands'
// unsupervised form: the worktree lifecycle lock first, then the
// supervised-integration refusal, then the operation on a pool task of its
// own that releases the lock as soon as it returns.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "git/git_operation.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::git_write {

/// The outcome of a git write.
using GitWriteOutcome = std::expected<git::GitOpResult, git::GitOpError>;

/// The texts of one guarded command.
struct GuardedWriteTexts {
    std::string_view label;         ///< put into the supervised refusal; empty skips the check
    std::string_view lock_failure;  ///< the lifecycle lock could not be taken
    std::string_view task_stopped;  ///< the operation's task ended without a result
};

/// Runs operation under the lifecycle lock. precheck (when given) runs after
/// the supervised check, still before the operation. An operation's notARepo
/// refusal in a repository git refuses (another user's, not in
/// safe.directory) or whose reads the read guard refuses names that refusal
/// instead. Blocking.
GitWriteOutcome run_guarded_git_write(AppState& state, TaskPool& pool, std::string const& project_path,
                                      GuardedWriteTexts const& texts, std::function<GitWriteOutcome()> operation,
                                      std::function<std::expected<void, git::GitOpError>()> precheck = {});

}  // namespace ravel::git_write
