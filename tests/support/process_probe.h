// Whether a child process has ended, for the tests of contained children;
// with what the ownership ledger still records.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ledger_records.h"
#include "support/sync.h"

namespace ravel::test {

/// True once pid no longer runs (gone, or a zombie waiting for its reaper).
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

/// Waits up to 5 s for process_gone(pid).
inline bool eventually_gone(pid_t pid) {
    return eventually([pid] { return process_gone(pid); }, std::chrono::seconds(5));
}

}  // namespace ravel::test
