// Work run in a forked child of the test and how that child ended: what the
// ways of killing a write part way (write_kill.h, killed_write.h,
// file_size_limit.h) share.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace ravel::test {

/// How a child process ended.
struct ChildEnd {
    int signal = 0;       ///< the signal it died of; 0 when it exited
    int exit_code = -1;   ///< its exit code otherwise (1 when its work threw)

    bool killed() const { return signal == SIGKILL; }
};

/// How a child ended, from its wait status.
inline ChildEnd child_end(int status) {
    if (WIFSIGNALED(status)) return {WTERMSIG(status), -1};
    if (WIFEXITED(status)) return {0, WEXITSTATUS(status)};
    return {};
}

/// Ends the forked child after its work: exit code 0 when the work returned,
/// 1 when it threw (the child never runs on into the rest of the tests).
[[noreturn]] inline void run_and_exit(std::function<void()> const& work) {
    try {
        work();
    } catch (...) {
        ::_exit(1);
    }
    ::_exit(0);
}

/// Waits until the child pid has ended; none when it cannot be waited for.
inline std::optional<ChildEnd> wait_for_child(pid_t pid) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid) return std::nullopt;
    return child_end(status);
}

/// Runs work in a forked child, after prepare (run in the child first) where
/// one is given, and waits for the child to end; none when it could not be
/// started or waited for.
inline std::optional<ChildEnd> run_in_child(std::function<void()> const& work,
                                            std::function<void()> const& prepare = {}) {
    pid_t const pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (prepare) prepare();
        run_and_exit(work);
    }
    return wait_for_child(pid);
}

}  // namespace ravel::test
