// Work run in a child process that cannot map much more memory than the test
// already has: a read that holds a whole large file fails there (its
// allocation is refused) instead of passing slowly.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>

#include "support/child_process.h"

namespace ravel::test {

/// Runs work in a forked child whose address space may grow by at most
/// `extra_bytes` past what the test had mapped; how the child ended (exit
/// code 1 when the work threw, std::bad_alloc included).
inline std::optional<ChildEnd> run_within_address_space(std::uint64_t extra_bytes, std::function<void()> const& work) {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    std::uint64_t const limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
    return run_in_child(work, [limit] {
        struct rlimit const no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct rlimit const bound {limit, limit};
        ::setrlimit(RLIMIT_AS, &bound);
    });
}

}  // namespace ravel::test
