// The capture of a finished agent turn: its Git change measured against an
// immutable snapshot, worded deterministically, stored with a private capture
// record that a provider summary may claim once; an identical unverified
// request within five minutes is folded into the previous entry. Secrets
// are redacted from the evidence and the changed paths before they are kept.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "changelog/entries.h"
#include "core/time_format.h"

namespace ravel {
class Database;
class KeyedMutexes;
struct AppSettings;
}  // namespace ravel

namespace ravel::changelog {

/// The turn handed to the capture.
struct CaptureRequest {
    std::string session_id;
    std::string project_path;  ///< the directory whose Git state is measured
    std::vector<std::string> tools_used;  ///< "Name: detail" per tool call
    std::string user_prompt;
    std::string assistant_summary;
    std::string session_mode;
};

/// The capture token ("{capture id}.{nonce}", empty for a folded repeat) and
/// the stored entry.
struct CapturedChangelogEntry {
    std::string capture_id;
    ChangelogEntry entry;
};

/// The paths that file-changing tools ("Edit: path", ...) named, in order.
std::vector<std::string> mutation_paths_from_tools(std::vector<std::string> const& tools);

/// Whether current lies 0 to 300 whole seconds after previous (both RFC 3339).
bool timestamps_within_repeat_window(std::string_view previous, std::string_view current);

/// The capture itself (Git and database work); the caller holds the
/// session's capture lock.
std::expected<CapturedChangelogEntry, std::string> capture_changelog_entry_impl(
    Database& db, CaptureRequest const& request, bool include_code_context,
    SystemTime now = std::chrono::system_clock::now());

/// The capture as the commands run it: the session's capture lock held
/// across the settings read, the check ("Changelog is disabled" when off) and the
/// capture; a fault inside is "Changelog capture task failed: {}".
std::expected<CapturedChangelogEntry, std::string> capture_changelog_entry_locked(
    KeyedMutexes& capture_locks, Database& db, CaptureRequest const& request,
    std::function<std::expected<AppSettings, std::string>()> const& read_settings);

}  // namespace ravel::changelog

namespace ravel::json {
template <>
struct RecordSpec<changelog::CapturedChangelogEntry> {
    static constexpr std::string_view name = "CapturedChangelogEntry";
    static constexpr FieldSpec fields[] = {
        required<&changelog::CapturedChangelogEntry::capture_id>("captureId"),
        required<&changelog::CapturedChangelogEntry::entry>("entry"),
    };
};
}  // namespace ravel::json
