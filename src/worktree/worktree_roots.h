// Where isolated checkouts live: the worktrees roots, the managed-root test,
// the checkout path (root / fingerprint / slug) and the lifecycle lock.
//
// The roots are read from the user's settings through
// settings/worktree_roots.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "git/lifecycle_lock.h"
#include "runtime/handoff_mutex.h"

namespace ravel {
class AppState;
}

namespace ravel::worktree {

/// The root under which new checkouts are created: RAVELTHORN_HOME, else the
/// settings' isolated root (worktree_storage_roots of the settings module),
/// else the default.
std::filesystem::path worktrees_root_for();

/// True when path lies inside one of the managed roots.
bool is_under_any_ravelthorn_root(std::filesystem::path const& path);

/// Appends root unless an equal path (component by component) is present.
void push_unique_root(std::vector<std::filesystem::path>& roots, std::filesystem::path const& root);

/// The managed roots garbage collection walks, without duplicates.
std::vector<std::filesystem::path> worktree_roots_for_gc();

/// 16 lower-case hex digits (FNV-1a 64 of the lower-cased canonical path).
std::string repo_fingerprint(std::string_view project_path);

/// Letters and digits kept, everything else "-", "-" stripped at both ends,
/// "wt" when nothing is left.
std::string sanitize_branch_slug(std::string_view branch);

/// root / fingerprint(project) / slug(branch).
std::filesystem::path worktree_path_under_root(std::filesystem::path const& root, std::string_view project_path,
                                               std::string_view branch);

/// The process-wide half of the lifecycle lock (held by the application
/// state); it may be released on another thread than the one that took it.
using WorktreeLifecycleMutex = HandoffMutex;

/// Proof that the caller holds the lifecycle lock. Destruction releases the
/// mutex first, then the file lock. Movable between threads.
struct WorktreeLifecycleGuard {
    git::WorktreeProcessLock process_lock;  // released last
    std::shared_ptr<WorktreeLifecycleMutex> mutex;
    HandoffMutex::Guard mutex_guard;
};

/// Waits for the mutex, then for the file lock (blocking: call it from a pool
/// task). Fails with "Could not lock worktree lifecycle: {}".
Result<WorktreeLifecycleGuard, std::string> acquire_worktree_lifecycle_guard(
    std::shared_ptr<WorktreeLifecycleMutex> const& mutex);
/// The same with the application state's mutex.
Result<WorktreeLifecycleGuard, std::string> acquire_worktree_lifecycle_guard(AppState& state);

}  // namespace ravel::worktree
