// What a crash of an earlier run left half-done, settled at start-up before
// the shell exists and before any command is answered: git writes of several
// steps and the application's own locks (finished or undone by the recovery
// of their kind), and the temporaries and staged copies of document writes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ravel {

class Database;

/// Runs every recovery once. Each result worth telling and each failure
/// prints one "[startup]" line through print; nothing stops start-up.
void run_crash_recovery(Database& db, std::filesystem::path const& data_dir,
                        std::function<void(std::string const&)> const& print);

}  // namespace ravel
