// The clean-shutdown marker: written when the application exits cleanly,
// read and removed at the next start.
#pragma once

#include <filesystem>
#include <string>

namespace ravel {

/// Start-up facts held as managed state for the whole run.
struct StartupFlags {
    std::filesystem::path marker_path;  ///< database path + ".clean"
    bool previous_run_clean = false;    ///< the marker existed at this start
};

/// The marker path of a database file: its path followed by ".clean".
std::filesystem::path clean_shutdown_marker_path(std::filesystem::path const& database_path);

/// Reads and removes the marker. The previous run counts as clean only when
/// the marker existed and could be removed: a marker that stays would report
/// every later start as clean.
StartupFlags take_clean_shutdown_marker(std::filesystem::path const& marker_path);

/// Writes "1" to the marker; false (with a logged warning) on failure.
bool write_clean_shutdown_marker(std::filesystem::path const& marker_path);

}  // namespace ravel
