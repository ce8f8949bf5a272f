// Repository folders written directly, as git leaves an absorbed submodule's
// under its superproject's ".git/modules", so a checkout with hundreds of
// them is cheap to build; and a wait for the file system's clock, after which
// a reading of those files may be kept.
#pragma once

#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// A repository folder git accepts (HEAD, objects, refs) with config as its
/// configuration.
inline void write_git_folder(std::filesystem::path const& git_dir, std::string const& config) {
    write_text(git_dir / "HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(git_dir / "objects");
    std::filesystem::create_directories(git_dir / "refs");
    write_text(git_dir / "config", config);
}

/// Waits (at most seconds) until the coarse clock a reading's start is taken
/// from has moved past this moment, so every file written before the call
/// (stamped with that clock or a finer one) is older than a reading begun
/// after it.
inline bool file_system_clock_moved_on() {
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME, &start);
    return eventually(
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec > start.tv_sec || (now.tv_sec == start.tv_sec && now.tv_nsec > start.tv_nsec);
        },
        std::chrono::seconds(5));
}

}  // namespace ravel::test
