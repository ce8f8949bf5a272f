// Child processes killed at an exact point of their work, for crash tests: a
// child traced from the test is killed with SIGKILL as it enters its n-th
// write(2) to a file whose path holds a given text, or kills itself where
// its work says. The child's pid is gone once these return, as the pid of a
// crashed application is.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace ravel::test {

/// Runs work in a child process; the child may end itself with
/// ::raise(SIGKILL) wherever the work has it crash.
inline ChildEnd run_child(std::function<void()> const& work) { return run_in_child(work).value_or(ChildEnd{}); }

/// The exit code of a child kill_at_write could not trace.
inline constexpr int kUntraceable = 86;

/// The path of a descriptor of the traced child: "" where it cannot be read.
inline std::string traced_fd_path(pid_t pid, unsigned long long fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, fd);
    char target[4096];
    ssize_t const n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

/// Runs work in a child process traced from here and kills it as it enters
/// a system call at which fatal (called at every entry, with the child's pid
/// and the call) answers true. A child that never gets there runs to its end.
inline ChildEnd kill_at_syscall(std::function<void()> const& work,
                                std::function<bool(pid_t, __ptrace_syscall_info const&)> const& fatal) {
    pid_t const pid = ::fork();
    if (pid == 0) {
        // A child that cannot be traced ends at once, so the test fails
        // rather than run the work unwatched.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kUntraceable);
        ::raise(SIGSTOP);
        run_and_exit(work);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return child_end(status);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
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
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !fatal(pid, info)) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return child_end(status);
    }
}

/// Runs work in a child process traced from here and kills it as it enters
/// its nth write(2) to a file whose path holds marker: the writes before it
/// are on disk, that one and the rest never happen. A child that never gets
/// there runs to its end.
inline ChildEnd kill_at_write(std::function<void()> const& work, std::string_view marker, int nth) {
    int seen = 0;
    return kill_at_syscall(work, [&](pid_t pid, __ptrace_syscall_info const& call) {
        if (call.entry.nr != SYS_write) return false;
        if (traced_fd_path(pid, call.entry.args[0]).find(marker) == std::string::npos) return false;
        return ++seen >= nth;
    });
}

}  // namespace ravel::test
