#include "git/lifecycle_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/environment_paths.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/text.h"

namespace ravel::git {

namespace {

constexpr std::string_view kWorktreeLockName = "worktree-lifecycle.lock";
constexpr std::string_view kWorktreeLockNotRegular = "worktree lifecycle lock is not a regular file";

// The refusal of a folder at a name any local user can predict in the shared
// temporary folder: where another user's entry stands at that name (one who
// took it first), the line says so; nothing of theirs is read or followed.
AppError shared_name_refusal(OwnEntryError const& error, std::filesystem::path const& name) {
    struct ::stat st {};
    if (error.stranger && error.path == name && ::lstat(name.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        return AppError::io(fmt::format("{}: another user (uid {}) holds that name", error.cause(), st.st_uid));
    return AppError::io(error.cause());
}

// The folder that holds the lock, held. RAVELTHORN_HOME is reached as the
// system resolves it and made private where missing. The home's
// ".ravelthorn" is reached from the home without following a link, as
// every writer of that folder reaches it. With no home known,
// ".ravelthorn" in the user's private temporary folder, both names ones any
// local user can predict: each used only where it is a folder of the
// user's that no one else may write, anything else there refused and left
// as it is.
Result<DirHandle> open_worktree_lock_folder() {
    if (!ravelthorn_home_env()) {
        if (auto home = home_dir()) {
            auto folder = open_own_folder_in_home(*home, ".ravelthorn");
            if (!folder) return std::unexpected(AppError::io(folder.error().cause()));
            return std::move(*folder);
        }
        auto base = open_private_temp_folder();
        if (!base) return std::unexpected(shared_name_refusal(base.error(), private_temp_folder_path()));
        auto folder = open_private_folder_in(*base, ".ravelthorn");
        if (!folder) return std::unexpected(AppError::io(folder.error().cause()));
        return std::move(*folder);
    }
    auto folder = open_private_root(worktree_lifecycle_lock_path().parent_path());
    if (!folder) return std::unexpected(AppError::io(folder.error().cause()));
    return std::move(*folder);
}

// Opens the lock file through its held folder (made 0600 where missing, a
// stranger at its name left as it is and refused, nothing waited on) and
// takes the exclusive lock on it. Nothing is written to it: a file with
// another name too is locked as it is, so every holder of this folder's
// lock still locks one file.
Result<UniqueFd> open_and_lock_worktree_lock(bool wait) {
    auto folder = TRY(open_worktree_lock_folder());
    auto file = open_own_file(folder, kWorktreeLockName, O_RDONLY, {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!file) {
        auto const& error = file.error();
        if (error.stranger && *error.stranger == "is not a regular file")
            return std::unexpected(AppError::io(std::string(kWorktreeLockNotRegular)));
        if (error.stranger) return std::unexpected(AppError::io(error.with_path()));
        return std::unexpected(AppError::io_errno(error.code ? error.code : EIO));
    }
    for (;;) {
        if (::flock(file->fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(AppError::io_errno(errno));
    }
    return std::move(file->fd);
}

}  // namespace

std::optional<std::string> ravelthorn_home_env() {
    char const* value = std::getenv("RAVELTHORN_HOME");
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    // git makes worktrees there from the repository's folder: the root it is
    // handed is absolute, the one the application means.
    auto made = absolute_environment_path("RAVELTHORN_HOME", std::filesystem::path(value));
    if (!made) return std::nullopt;
    return made->string();
}

std::filesystem::path default_worktrees_root() {
    if (auto home = home_dir()) return *home / ".ravelthorn" / "worktrees";
    return private_temp_folder_path() / ".ravelthorn" / "worktrees";
}

std::filesystem::path worktrees_root() {
    if (auto env = ravelthorn_home_env()) return std::filesystem::path(*env) / "worktrees";
    return default_worktrees_root();
}

std::filesystem::path worktree_lifecycle_lock_path() {
    std::filesystem::path root = worktrees_root();
    std::filesystem::path parent = root.parent_path();
    if (parent.empty() || parent == root) parent = root;
    return parent / kWorktreeLockName;
}

Result<WorktreeProcessLock> acquire_worktree_process_lock() {
    return WorktreeProcessLock(TRY(open_and_lock_worktree_lock(/*wait=*/true)));
}

Result<std::optional<WorktreeProcessLock>> try_acquire_worktree_process_lock() {
    auto locked = open_and_lock_worktree_lock(/*wait=*/false);
    if (!locked) {
        if (locked.error() == AppError::io_errno(EWOULDBLOCK)) return std::optional<WorktreeProcessLock>{};
        return std::unexpected(std::move(locked.error()));
    }
    return std::optional<WorktreeProcessLock>(WorktreeProcessLock(std::move(*locked)));
}

}  // namespace ravel::git
