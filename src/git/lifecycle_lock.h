// The cross-process half of the worktree lifecycle lock: an exclusive flock on
// "worktree-lifecycle.lock" beside the worktrees root.
#pragma once

#include <filesystem>
#include <optional>

#include "core/fs.h"
#include "core/result.h"

namespace ravel::git {

/// The worktrees root from RAVELTHORN_HOME (joined with "worktrees"), else
/// ~/.ravelthorn/worktrees. Settings never move it.
std::filesystem::path worktrees_root();
/// ~/.ravelthorn/worktrees whatever the environment says.
std::filesystem::path default_worktrees_root();
/// RAVELTHORN_HOME when present and valid UTF-8.
std::optional<std::string> ravelthorn_home_env();

/// Where the lifecycle lock file lives: the parent of worktrees_root().
std::filesystem::path worktree_lifecycle_lock_path();

/// Holds the exclusive lock on the lifecycle lock file; unlocks and closes it
/// when destroyed. Each acquisition opens the file anew, so two holders inside
/// one process exclude each other too.
class WorktreeProcessLock {
public:
    WorktreeProcessLock() = default;
    explicit WorktreeProcessLock(FileLock lock) : lock_(std::move(lock)) {}
    bool held() const { return lock_.held(); }

private:
    FileLock lock_;
};

/// Creates the lock's directory and file when missing and waits for the
/// exclusive lock. The error's text is the operating system's.
Result<WorktreeProcessLock> acquire_worktree_process_lock();
/// The same without waiting: none while another holder has the lock.
Result<std::optional<WorktreeProcessLock>> try_acquire_worktree_process_lock();

}  // namespace ravel::git
