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
    bool first_start = false;           ///< neither the marker nor a database file was there
};

/// The marker path of a database file: its path followed by ".clean".
std::filesystem::path clean_shutdown_marker_path(std::filesystem::path const& database_path);

/// Reads and removes the marker. The previous run counts as clean only when
/// the marker existed and could be removed: a marker that stays would report
/// every later start as clean.
StartupFlags take_clean_shutdown_marker(std::filesystem::path const& marker_path);

/// The start-up facts of the database file, read before it is opened: the
/// marker taken, and a first start when there was neither a marker nor an
/// earlier database file (an earlier run that ended without the marker still
/// left its database).
StartupFlags read_startup_flags(std::filesystem::path const& database_path);

/// Writes "1" to the marker; false (with a logged warning) on failure.
bool write_clean_shutdown_marker(std::filesystem::path const& marker_path);

}  // namespace ravel
