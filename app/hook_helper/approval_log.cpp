/*
 * Adds a line to a size-limited log under the user's home, giving up silently when a step fails,
 * since nothing is returned to the caller. The folder is opened first, and its descriptor then
 * serves the size check, the move to the older name and the open. The name is inspected before the
 * move and the opened descriptor again before the write, because another file may have taken the
 * name in between.
 */
#include "approval_log.h"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "held_folder.h"
#include "hook_io.h"

namespace ravel::hook {
namespace {

constexpr char kLog[] = "approval-hook.log";
constexpr char kOlderLog[] = "approval-hook.log.1";
constexpr off_t kRotateBytes = 2'000'000;

// A log of the application's own: a regular file of the user's with no
// other name (an older one the shell made may be readable by others).
bool own_log(struct stat const& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

}  // namespace

void append_approval_log(std::string const& home, std::string_view line) {
    if (home.empty()) return;
    auto folder = HeldFolder::open(home + "/.ravelthorn", FolderUse::UsersOwn);
    if (!folder) return;
    int const dir = folder->fd();
    struct stat st {};
    if (::fstatat(dir, kLog, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!own_log(st)) return;
        // A log of exactly 2,000,000 bytes stays and takes this line, so the file can end past the
        // limit.
        if (st.st_size > kRotateBytes) {
            struct stat older {};
            bool const free = ::fstatat(dir, kOlderLog, &older, AT_SYMLINK_NOFOLLOW) == 0 ? own_log(older)
                                                                                          : errno == ENOENT;
            if (free) (void)::renameat(dir, kLog, dir, kOlderLog);
        }
    } else if (errno != ENOENT) {
        return;
    }
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool created = false;
    int fd = ::openat(dir, kLog, kAppend);
    if (fd < 0 && errno == ENOENT) {
        // With O_EXCL, a log another process made since the open above fails here, and the line is
        // dropped.
        fd = ::openat(dir, kLog, kAppend | O_CREAT | O_EXCL, 0600);
        created = fd >= 0;
    }
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && own_log(opened) && (!created || ::fchmod(fd, 0600) == 0)) write_all(fd, line);
    ::close(fd);
}

}  // namespace ravel::hook
