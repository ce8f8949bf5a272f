// A crash at an exact byte of a write: a process whose files may not grow
// past a limit is killed by the system (SIGXFSZ) at the write that would make
// one larger. Either the work runs in a child of the test, or a limit is set
// for the processes the test starts meanwhile (the headless application).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace ravel::test {

/// Runs work in a child process whose files may not grow past `bytes` (and
/// that leaves no core). Answers the signal the child died of, 0 when it
/// returned.
inline int run_killed_past_file_size(std::uint64_t bytes, std::function<void()> const& work) {
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit const no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct rlimit const limit {bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        work();
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

/// While it lives, processes this test starts may not grow a file past
/// `bytes` and leave no core; this process's own limits come back after.
class FileSizeLimitForChildren {
public:
    explicit FileSizeLimitForChildren(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &size_);
        ::getrlimit(RLIMIT_CORE, &core_);
        struct rlimit const limit {bytes, size_.rlim_max};
        struct rlimit const no_core {0, core_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::setrlimit(RLIMIT_CORE, &no_core);
    }
    ~FileSizeLimitForChildren() {
        ::setrlimit(RLIMIT_FSIZE, &size_);
        ::setrlimit(RLIMIT_CORE, &core_);
    }
    FileSizeLimitForChildren(FileSizeLimitForChildren const&) = delete;
    FileSizeLimitForChildren& operator=(FileSizeLimitForChildren const&) = delete;

private:
    struct rlimit size_ {};
    struct rlimit core_ {};
};

}  // namespace ravel::test
