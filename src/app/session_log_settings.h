// The two session-log settings that start-up housekeeping reads through the
// settings store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ravel {

/// Whether session transcripts are kept, and for how many days after their
/// session closed.
struct SessionLogSettings {
    bool enabled = true;               ///< sessionLogsEnabled
    std::uint32_t retention_days = 30; ///< sessionLogsRetentionDays

    bool operator==(SessionLogSettings const&) const = default;
};

/// Reads sessionLogsEnabled and sessionLogsRetentionDays from settings.json in
/// data_dir, as the settings store reads the whole record (under its locks).
/// A missing file or key gives the default; a file that the store cannot
/// read or decode gives nothing.
std::optional<SessionLogSettings> read_session_log_settings(std::filesystem::path const& data_dir);

}  // namespace ravel
