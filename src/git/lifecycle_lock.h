// The cross-process half of the worktree lifecycle lock: an exclusive flock on
// "worktree-lifecycle.lock" beside the worktrees root, opened through the
// folder that holds it as one of the application's own files.
#pragma once

#include <filesystem>
#include <optional>

#include "core/fs.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace ravel::git {

/// The worktrees root from RAVELTHORN_HOME (joined with "worktrees"), else
/// ~/.ravelthorn/worktrees. Settings never move it.
std::filesystem::path worktrees_root();
/// ~/.ravelthorn/worktrees whatever the environment says; with no home known,
/// .ravelthorn/worktrees in the user's private temporary folder
/// ("{tmp}/ravelthorn-{uid}", core/private_folders), which the lock proves
/// the user's before any worktree is made there.
std::filesystem::path default_worktrees_root();
/// RAVELTHORN_HOME when present and valid UTF-8, made absolute against the
/// working folder where it is relative; none (unusable) where that folder
/// cannot be found.
std::optional<std::string> ravelthorn_home_env();

/// Where the lifecycle lock file lives: the parent of worktrees_root().
std::filesystem::path worktree_lifecycle_lock_path();

/// Holds the exclusive lock on the lifecycle lock file; unlocks and closes it
/// when destroyed. Each acquisition opens the file anew, so two holders inside
/// one process exclude each other too.
class WorktreeProcessLock {
public:
    WorktreeProcessLock() = default;
    /// Takes over a descriptor that holds the lock.
    explicit WorktreeProcessLock(UniqueFd locked) : fd_(std::move(locked)) {}
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;  ///< closing it releases the lock
};

/// Creates the lock's directory and file when missing and waits for the
/// exclusive lock. The directory (RAVELTHORN_HOME, or the home's
/// .ravelthorn) is reached as the system resolves it and made private where
/// missing; with no home known, .ravelthorn in the user's private temporary
/// folder is used only where each of the two is a folder of the user's that
/// no one else may write (where another user's entry stands at the private
/// folder's name, the refusal adds ": another user (uid N) holds that
/// name"). The file is opened through the held directory as
/// one of the application's own (0600, never through a link, never waited
/// on, only locked and never written, so a file with another name too is
/// locked as it is); a stranger at its name is left as it is: "worktree
/// lifecycle lock is not a regular file" for a folder, pipe or device,
/// "{path} {why}" for a link or another user's file. Other errors are the
/// operating system's text.
Result<WorktreeProcessLock> acquire_worktree_process_lock();
/// The same without waiting: none while another holder has the lock.
Result<std::optional<WorktreeProcessLock>> try_acquire_worktree_process_lock();

}  // namespace ravel::git
