// A process's resident memory and its peak, from /proc/<pid>/status, for the
// tests that prove a large output streams through instead of being held.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::test {

/// "VmRSS" (resident now) or "VmHWM" (the peak since the last
/// reset_peak_resident) of pid, in bytes.
inline std::optional<std::size_t> resident_bytes(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return std::nullopt;
}

/// How far the peak read after a step rose above the resident size read
/// before it. The kernel folds each thread's resident count in lazily, so on
/// a loaded machine the peak read after may lie a few pages below the size
/// read before: that is no growth at all, never a difference that wraps.
inline std::size_t peak_growth(std::size_t before, std::size_t peak) { return peak > before ? peak - before : 0; }

/// Starts pid's peak of resident memory again from what it holds now; false
/// where the system does not let this process do that.
inline bool reset_peak_resident(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

}  // namespace ravel::test
