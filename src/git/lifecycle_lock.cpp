#include "git/lifecycle_lock.h"

#include <cerrno>
#include <cstdlib>

#include "core/app_paths.h"
#include "core/text.h"

namespace ravel::git {

std::optional<std::string> ravelthorn_home_env() {
    char const* value = std::getenv("RAVELTHORN_HOME");
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::filesystem::path default_worktrees_root() {
    std::filesystem::path home = home_dir().value_or("/tmp");
    return home / ".ravelthorn" / "worktrees";
}

std::filesystem::path worktrees_root() {
    if (auto env = ravelthorn_home_env()) return std::filesystem::path(*env) / "worktrees";
    return default_worktrees_root();
}

std::filesystem::path worktree_lifecycle_lock_path() {
    std::filesystem::path root = worktrees_root();
    std::filesystem::path parent = root.parent_path();
    if (parent.empty() || parent == root) parent = root;
    return parent / "worktree-lifecycle.lock";
}

Result<WorktreeProcessLock> acquire_worktree_process_lock() {
    std::filesystem::path path = worktree_lifecycle_lock_path();
    // The directory also holds the user's hook scripts and logs: private.
    TRY_VOID(create_private_directory(path.parent_path()));
    auto lock = FileLock::acquire(path, "worktree lifecycle lock is not a regular file");
    if (!lock) return std::unexpected(std::move(lock.error()));
    return WorktreeProcessLock(std::move(*lock));
}

Result<std::optional<WorktreeProcessLock>> try_acquire_worktree_process_lock() {
    std::filesystem::path path = worktree_lifecycle_lock_path();
    TRY_VOID(create_private_directory(path.parent_path()));
    auto lock = FileLock::try_acquire(path, "worktree lifecycle lock is not a regular file");
    if (!lock) {
        if (lock.error() == AppError::io_errno(EWOULDBLOCK)) return std::optional<WorktreeProcessLock>{};
        return std::unexpected(std::move(lock.error()));
    }
    return std::optional<WorktreeProcessLock>(WorktreeProcessLock(std::move(*lock)));
}

}  // namespace ravel::git
