// A child process run as a user the password database does not know, with
// no HOME and no XDG folders in its environment, for the tests of what the
// application keeps when no home folder is known. Becoming another user
// needs root; elsewhere the tests skip.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace ravel::test {

/// A user id the password database does not know, where this process may
/// become it; none elsewhere.
inline std::optional<uid_t> homeless_uid() {
    if (::geteuid() != 0) return std::nullopt;
    for (uid_t uid = 54321; uid < 54400; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
    return std::nullopt;
}

/// Runs body in a child process as uid (and a group of the same number)
/// with HOME and the XDG folders unset and TMPDIR at temp_dir, and answers
/// its exit status: body's answer, or -1 when the child was killed, by
/// itself or at the deadline (a child that waits on something never returns
/// otherwise).
inline int run_homeless(uid_t uid, std::filesystem::path const& temp_dir, std::function<int()> const& body,
                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
    pid_t const pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (char const* name : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "RAVELTHORN_HOME", "RAVELTHORN_APP_DATA_DIR"})
            ::unsetenv(name);
        ::setenv("TMPDIR", temp_dir.c_str(), 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        ::_exit(body());
    }
    auto const until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        pid_t const done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ravel::test
