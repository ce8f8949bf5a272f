// Child processes killed part way through deleting a tree, for crash tests:
// a child traced from the test is killed with SIGKILL as it enters the nth
// unlinkat(2) that matches a step (a folder whose path holds a text, and an
// entry name), so the entries it removed before are gone and that one and
// the rest stay; or right after it removed one named file, or renamed a file
// into place. The child's pid is gone once these return, as the pid of a
// crashed application is.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/write_kill.h"

namespace ravel::test {

/// The text at addr in the traced child's memory, up to its NUL (at most
/// 4096 bytes), read page by page; "" where it cannot be read.
inline std::string traced_text(pid_t pid, unsigned long long addr) {
    std::string out;
    constexpr unsigned long long kPage = 4096;
    while (out.size() < kPage) {
        char chunk[kPage];
        std::size_t const n = static_cast<std::size_t>(kPage - (addr + out.size()) % kPage);
        iovec local{chunk, n};
        iovec remote{reinterpret_cast<void*>(addr + out.size()), n};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) return {};
        std::string_view const piece(chunk, n);
        if (auto const end = piece.find('\0'); end != std::string_view::npos) return out.append(piece.substr(0, end));
        out.append(piece);
    }
    return {};
}

/// Which removal of an entry kills the child.
struct UnlinkStep {
    std::string folder;       ///< text the path of the folder it removes from holds
    std::string name_suffix;  ///< how the removed entry's name ends ("" for any)
    bool folder_entry = false;  ///< only the removal of a folder (AT_REMOVEDIR) counts
    int nth = 1;              ///< the count of matching removals at which it dies
};

/// Runs work in a child process traced from here and kills it as it enters
/// the step's unlinkat. A child that never gets there runs to its end.
inline ChildEnd kill_at_unlink(std::function<void()> const& work, UnlinkStep const& step) {
    int seen = 0;
    return kill_at_syscall(work, [&](pid_t pid, __ptrace_syscall_info const& call) {
        if (call.entry.nr != SYS_unlinkat) return false;
        if (step.folder_entry && (call.entry.args[2] & AT_REMOVEDIR) == 0) return false;
        if (traced_fd_path(pid, call.entry.args[0]).find(step.folder) == std::string::npos) return false;
        std::string const name = traced_text(pid, call.entry.args[1]);
        if (name.empty() || !name.ends_with(step.name_suffix)) return false;
        return ++seen >= step.nth;
    });
}

/// Runs work in a child process traced from here and kills it right after
/// it removed a file whose path ends with path_suffix (its unlink(2) or
/// unlinkat(2) entered, then its next system call): that file is gone, and
/// nothing the child meant to do after it happened. A child that never gets
/// there runs to its end.
inline ChildEnd kill_after_unlink(std::function<void()> const& work, std::string const& path_suffix) {
    bool removed = false;
    return kill_at_syscall(work, [&](pid_t pid, __ptrace_syscall_info const& call) {
        if (removed) return true;
#ifdef SYS_unlink
        if (call.entry.nr == SYS_unlink)
            removed = traced_text(pid, call.entry.args[0]).ends_with(path_suffix);
#endif
        if (call.entry.nr == SYS_unlinkat)
            removed = traced_text(pid, call.entry.args[1]).ends_with(path_suffix);
        return false;
    });
}

/// Runs work in a child process traced from here and kills it right after
/// it renamed a file to a name that ends with to_suffix (its rename(2),
/// renameat(2) or renameat2(2) entered, then its next system call): the file
/// is in place, and nothing the child meant to do after it happened. A child
/// that never gets there runs to its end.
inline ChildEnd kill_after_rename(std::function<void()> const& work, std::string const& to_suffix) {
    bool renamed = false;
    return kill_at_syscall(work, [&](pid_t pid, __ptrace_syscall_info const& call) {
        if (renamed) return true;
#ifdef SYS_rename
        if (call.entry.nr == SYS_rename) renamed = traced_text(pid, call.entry.args[1]).ends_with(to_suffix);
#endif
        if (call.entry.nr == SYS_renameat || call.entry.nr == SYS_renameat2)
            renamed = traced_text(pid, call.entry.args[3]).ends_with(to_suffix);
        return false;
    });
}

}  // namespace ravel::test
