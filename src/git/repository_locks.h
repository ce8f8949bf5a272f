// Per-repository write locks: one process-wide mutex per canonical common git
// directory, shared by every worktree of the repository. Where git gave no
// answer for the common directory, the key is the repository's path, and the
// fallback is logged.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "git/lifecycle_lock.h"
#include "runtime/handoff_mutex.h"

namespace ravel::git {

/// The key of a repository: its canonical common git directory as text
/// (the path itself when git cannot tell).
std::string repo_write_key(std::filesystem::path const& repo);

/// The repository's write mutex, valid for the rest of the process. Its guard
/// may be released on another thread than the one that took it, so it can
/// move into a pool task.
HandoffMutex& repo_write_lock(std::filesystem::path const& repo);

/// Waits for the repository's write mutex.
HandoffMutex::Guard lock_repo_write(std::filesystem::path const& repo);

/// The lifecycle file lock plus the repository write mutex. Destruction
/// releases the mutex first, then the file lock.
struct RepositoryMutationGuard {
    WorktreeProcessLock process_lock;  // released last (declared first)
    HandoffMutex::Guard write;
};

/// Takes the lifecycle file lock, then the repository's write mutex; fails
/// with "Could not lock worktree lifecycle: {}".
Result<RepositoryMutationGuard, std::string> lock_repository_mutation(std::filesystem::path const& repo);

}  // namespace ravel::git
