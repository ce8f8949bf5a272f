// A write run in a child process that a step of the interposed git kills
// with SIGKILL, the way a crash or an out-of-memory kill of the application
// would: its git children live on, and what it leaves behind is what the
// next start finds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "support/child_process.h"

namespace ravel::test {

/// The action of an interposed git step that kills the process that started
/// git (the child running the write).
inline constexpr char const* kKillWriter = "kill -KILL $PPID";

/// The action of an interposed git step that kills the process whose pid the
/// file pid_file holds (the application, whose pid the test wrote there).
inline std::string kill_process_in(std::filesystem::path const& pid_file) {
    return "kill -KILL \"$(cat '" + pid_file.string() + "')\"";
}

/// Runs body in a forked child; true when the child died of SIGKILL, false
/// when body returned.
inline bool killed_while_running(std::function<void()> const& body) {
    auto const end = run_in_child(body);
    return end && end->killed();
}

}  // namespace ravel::test
