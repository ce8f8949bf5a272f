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

/// Runs work in a child process and kills it, and all it started, once one of
/// its processes has executed a program started with a first argument that
/// ends with argv0_suffix. A child that never gets there runs to its end.
inline ChildEnd kill_at_exec(std::function<void()> const& work, std::string const& argv0_suffix) {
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
                         PTRACE_O_EXITKILL;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options));
    ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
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
        int const sig = WSTOPSIG(status);
        unsigned const event = static_cast<unsigned>(status) >> 16;
        int pass = 0;
        if (event == PTRACE_EVENT_EXEC && !killed && first_argument_of(who).ends_with(argv0_suffix)) {
            killed = true;
            pid_t const group = process_group_of(who);
            ::kill(child, SIGKILL);
            if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
            for (pid_t const other : traced) ::kill(other, SIGKILL);
        } else if (event == 0 && sig != SIGTRAP && !(fresh && sig == SIGSTOP)) {
            pass = sig;  // a signal the process received, handed on
        }
        ::ptrace(PTRACE_CONT, who, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
    }
    return end;
}

/// Runs work in a child process, tracing it and every process and thread it
/// starts, and kills the child, the group of the process that entered the
/// call and every other process traced, as one of them enters a system call
/// at which fatal (called at every entry, with that process's pid and the
/// call) answers true. A child that never gets there runs to its end.
inline ChildEnd kill_in_tree_at_syscall(std::function<void()> const& work,
                                        std::function<bool(pid_t, __ptrace_syscall_info const&)> const& fatal) {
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
                         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options));
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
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
        bool const fresh = traced.insert(who).second;
        int const sig = WSTOPSIG(status);
        unsigned const event = static_cast<unsigned>(status) >> 16;
        int pass = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            bool const entry =
                ::ptrace(PTRACE_GET_SYSCALL_INFO, who, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY;
            if (!killed && entry && fatal(who, info)) {
                killed = true;
                pid_t const group = process_group_of(who);
                ::kill(child, SIGKILL);
                if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
                for (pid_t const other : traced) ::kill(other, SIGKILL);
            }
        } else if (event == 0 && sig != SIGTRAP && !(fresh && sig == SIGSTOP)) {
            pass = sig;  // a signal the process received, handed on
        }
        ::ptrace(PTRACE_SYSCALL, who, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
    }
    return end;
}

}  // namespace ravel::test
