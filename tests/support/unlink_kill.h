// Child processes killed part way through deleting a tree, for crash tests:
// a child traced from the test is killed with SIGKILL as it enters the nth
// unlinkat(2) that matches a step (a folder whose path holds a text, and an
// entry name), so the entries it removed before are gone and that one and
// the rest stay. The child's pid is gone once this returns, as the pid of a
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
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kUntraceable);
        ::raise(SIGSTOP);
        run_and_exit(work);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return child_end(status);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int seen = 0;
    int pass = 0;  // a signal the child received, handed on
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
        pass = 0;
        if (::waitpid(pid, &status, 0) < 0) return {};
        if (WIFEXITED(status) || WIFSIGNALED(status)) return child_end(status);
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_unlinkat) continue;
        if (step.folder_entry && (info.entry.args[2] & AT_REMOVEDIR) == 0) continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, static_cast<unsigned long long>(info.entry.args[0]));
        char folder[4096];
        ssize_t const n = ::readlink(link, folder, sizeof folder - 1);
        if (n <= 0 || std::string_view(folder, static_cast<std::size_t>(n)).find(step.folder) == std::string_view::npos)
            continue;
        char name[256] = {};
        iovec local{name, sizeof name - 1};
        iovec remote{reinterpret_cast<void*>(info.entry.args[1]), sizeof name - 1};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) continue;
        if (!std::string_view(name).ends_with(step.name_suffix)) continue;
        if (++seen < step.nth) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return child_end(status);
    }
}

}  // namespace ravel::test
