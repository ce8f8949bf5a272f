// What a crash of an earlier run left half-done, settled at start-up before
// the shell exists and before any command is answered: git writes of several
// steps and the application's own locks (finished or undone by the recovery
// of their kind), and the temporaries and staged copies of document writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace ravel {

class Database;

/// What the user is shown of the wait for the git runs of instances gone
/// before this start (either may be empty).
struct GitRunWaitNotice {
    /// Before the wait, when runs still run: how many, and the longest wait.
    std::function<void(std::size_t runs, std::chrono::milliseconds longest)> waiting;
    /// After a wait that waiting was told of.
    std::function<void()> over;
};

/// Runs every recovery once. Each result worth telling and each failure
/// prints one "[startup]" line through print; nothing stops start-up.
void run_crash_recovery(Database& db, std::filesystem::path const& data_dir,
                        std::function<void(std::string const&)> const& print,
                        GitRunWaitNotice const& notice = {});

}  // namespace ravel
