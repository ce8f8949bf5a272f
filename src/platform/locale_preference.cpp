/*
 * Finds the user's locale preference on Apple platforms, from the environment first and then from
 * the defaults tool; elsewhere there is none. Both sources pass through usable(), so a returned
 * text is valid UTF-8, trimmed and not empty. Asking the tool starts a process and blocks the
 * caller until it has exited; nothing is cached between calls.
 */
#include "platform/locale_preference.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/text.h"
#endif

namespace ravel {

#if defined(__APPLE__)

namespace {

constexpr char const* kDefaultsTool = "/usr/bin/defaults";

std::optional<std::string> usable(std::string_view text) {
    if (!is_valid_utf8(text) || trim(text).empty()) return std::nullopt;
    return std::string(trim(text));
}

// Runs `defaults read -g AppleLocale` in its own process group with standard
// input and error on /dev/null; its output when it exits 0.
std::optional<std::string> query_defaults_tool() {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    UniqueFd read_end(out[0]);
    UniqueFd write_end(out[1]);
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signal blocked, whatever the calling thread's mask is.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    // CLOEXEC_DEFAULT closes in the child every descriptor the file actions above did not set up.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_CLOEXEC_DEFAULT);
    char const* argv[] = {kDefaultsTool, "read", "-g", "AppleLocale", nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kDefaultsTool, &fa, &attr, const_cast<char* const*>(argv), *_NSGetEnviron());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's copy must be closed before reading: while it is open, read() never reports the
    // end and the loop below would hang.
    write_end.reset();
    if (rc != 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Waits only after the output is drained, since a child blocked on a full pipe would never
    // exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return usable(text);
}

}  // namespace

std::optional<std::string> platform_locale_preference() {
    if (char const* value = std::getenv("AppleLocale")) {
        // A variable that is blank or not UTF-8 counts as unset, and the tool is asked instead.
        if (auto preference = usable(value)) return preference;
    }
    return query_defaults_tool();
}

#else

std::optional<std::string> platform_locale_preference() { return std::nullopt; }

#endif

}  // namespace ravel
