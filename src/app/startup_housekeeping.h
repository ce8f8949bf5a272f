// Start-up housekeeping of old database rows, run once after the database
// is opened and before any window exists.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ravel {

class Database;

/// Expires old session transcripts (when session logs are enabled with a
/// retention above 0 days) and closes session rows left "connected" by a run
/// that ended without closing them. Each result worth telling and each
/// failure prints one "[startup]" line through print; nothing stops start-up.
void run_startup_housekeeping(Database& db, std::filesystem::path const& data_dir,
                              std::function<void(std::string const&)> const& print);

}  // namespace ravel
