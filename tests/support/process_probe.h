// Whether a child process has ended, for the tests of contained children;
// with what the ownership ledger still records.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

/// Whether a process of the process group still runs (a zombie waiting for
/// its reaper does not).
inline bool process_group_runs(pid_t group) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        std::getline(in, line);
        auto const close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            return true;
    }
    return false;
}

/// Waits up to 5 s for process_gone(pid).
inline bool eventually_gone(pid_t pid) {
    return eventually([pid] { return process_gone(pid); }, std::chrono::seconds(5));
}

}  // namespace ravel::test
