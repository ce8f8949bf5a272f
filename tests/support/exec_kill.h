// A write run in a child process that is killed, with the git it started,
// the moment that git starts a program: every process and thread the child
// starts is traced from the test, and once one of them has executed a
// program whose first argument ends with a given text (a hook git runs,
// before the hook's first instruction), the child, that process's group and
// every other process the child started are killed with SIGKILL, as a crash
// of the application and the next start's end of its git runs would. What
// the child and its git wrote before that point is there; nothing after it
// happened. The child's pid is gone once this returns. Or killed so as one
// of them enters a system call the test names (a git the child started,
// part way through its work).
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "support/child_process.h"
#include "support/write_kill.h"

namespace ravel::test {

/// The first argument a process was started with ("" where it cannot be read).
inline std::string first_argument_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string const line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return line.substr(0, line.find('\0'));
}

/// The process group of a process (0 where it cannot be read).
inline pid_t process_group_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string const stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid pgrp ...": the name may hold anything but its last ')'.
    auto const end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    char state = 0;
    int parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &parent, &group) != 3) return 0;
    return static_cast<pid_t>(group);
}

namespace detail {

// What stopped a traced process: the signal and the ptrace event of its stop.
struct TracedStop {
    pid_t who = 0;
    int sig = 0;
    unsigned event = 0;
};

// Runs work in a traced child and traces every process and thread it starts,
// stopping them at every system call where syscalls asks; kills the child,
// the group of the process that stopped and every other process traced the
// first time fatal answers true for a stop.
inline ChildEnd kill_traced_tree(std::function<void()> const& work, bool syscalls,
                                 std::function<bool(TracedStop const&)> const& fatal) {
    pid_t const child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kUntraceable);
        ::raise(SIGSTOP);
        run_and_exit(work);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return {};
    if (!WIFSTOPPED(status)) return child_end(status);
    long const options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                         PTRACE_O_EXITKILL | (syscalls ? PTRACE_O_TRACESYSGOOD : 0);
    auto const resume = syscalls ? PTRACE_SYSCALL : PTRACE_CONT;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options));
    ::ptrace(resume, child, nullptr, nullptr);
    std::set<pid_t> traced{child};
    ChildEnd end;
    bool killed = false;
    for (;;) {
        pid_t const who = ::waitpid(-1, &status, __WALL);
        if (who < 0) {
            if (errno == EINTR) continue;
            break;  // nothing traced is left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            traced.erase(who);
            if (who == child) end = child_end(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        // A process or thread seen first stops for its tracing to begin.
        bool const fresh = traced.insert(who).second;
        TracedStop const stop{who, WSTOPSIG(status), static_cast<unsigned>(status) >> 16};
        int pass = 0;
        if (!killed && fatal(stop)) {
            killed = true;
            pid_t const group = process_group_of(who);
            ::kill(child, SIGKILL);
            if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
            for (pid_t const other : traced) ::kill(other, SIGKILL);
        } else if (stop.event == 0 && stop.sig != SIGTRAP && stop.sig != (SIGTRAP | 0x80) &&
                   !(fresh && stop.sig == SIGSTOP)) {
            pass = stop.sig;  // a signal the process received, handed on
        }
        ::ptrace(resume, who, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
    }
    return end;
}

}  // namespace detail

/// Runs work in a child process and kills it, and all it started, once one of
/// its processes has executed a program started with a first argument that
/// ends with argv0_suffix. A child that never gets there runs to its end.
inline ChildEnd kill_at_exec(std::function<void()> const& work, std::string const& argv0_suffix) {
    return detail::kill_traced_tree(work, false, [&](detail::TracedStop const& stop) {
        return stop.event == PTRACE_EVENT_EXEC && first_argument_of(stop.who).ends_with(argv0_suffix);
    });
}

/// Runs work in a child process, tracing it and every process and thread it
/// starts, and kills the child, the group of the process that entered the
/// call and every other process traced, as one of them enters a system call
/// at which fatal (called at every entry, with that process's pid and the
/// call) answers true. A child that never gets there runs to its end.
inline ChildEnd kill_in_tree_at_syscall(std::function<void()> const& work,
                                        std::function<bool(pid_t, __ptrace_syscall_info const&)> const& fatal) {
    return detail::kill_traced_tree(work, true, [&](detail::TracedStop const& stop) {
        if (stop.sig != (SIGTRAP | 0x80)) return false;
        __ptrace_syscall_info info{};
        bool const entry =
            ::ptrace(PTRACE_GET_SYSCALL_INFO, stop.who, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY;
        return entry && fatal(stop.who, info);
    });
}

}  // namespace ravel::test
