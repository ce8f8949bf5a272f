// A crash at an exact byte of a write: a process whose files may not grow
// past a limit is killed by the system (SIGXFSZ) at the write that would make
// one larger. Either the work runs in a child of the test, or the limit is
// set on a running process (the headless application).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "support/child_process.h"

namespace ravel::test {

/// Runs work in a child process whose files may not grow past `bytes` (and
/// that leaves no core). Answers the signal the child died of, 0 when it
/// returned, -1 when it could not be run.
inline int run_killed_past_file_size(std::uint64_t bytes, std::function<void()> const& work) {
    auto const end = run_in_child(work, [bytes] {
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit const no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct rlimit const limit {bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    return end ? end->signal : -1;
}

/// From now on the running process pid may not grow a file past `bytes`
/// and leaves no core; false when the limits could not be set.
inline bool limit_file_size_of(pid_t pid, std::uint64_t bytes) {
    struct rlimit const limit {bytes, bytes};
    struct rlimit const no_core {0, 0};
    return ::prlimit(pid, RLIMIT_CORE, &no_core, nullptr) == 0 && ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

}  // namespace ravel::test
