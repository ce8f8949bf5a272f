// Loop metrics: a local, opt-in record of product-loop milestones in the
// database. Projects appear only as a keyed hash of their normalised path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/read.h"
#include "settings/settings_store.h"

namespace ravel {

class Database;

/// The event names, in their fixed order; the first seven concern a project.
enum class LoopEventName {
    ProjectOpened,
    FirstFeatureStarted,
    FirstFeatureCompleted,
    SessionReturned,
    RecallOffered,
    RecallAccepted,
    SpecSaved,
    PairingStarted,
    PairingSucceeded,
    RemoteApprovalResolved,
};

/// The event's name as stored, e.g. "project_opened".
std::string_view loop_event_name(LoopEventName event);

/// The comparison form of a project path: drive and network paths lose their
/// trailing slashes, get forward slashes and lower-case ASCII letters; other
/// paths longer than one character lose their trailing slashes only.
std::string normalize_project_path(std::string_view path);

/// 64 lower-case hex digits: HMAC-SHA-256 under key of the normalised path.
std::string hash_project_id(std::string_view key, std::string_view project_path);

/// One row of loop_events.
struct LoopEventRow {
    std::string id;
    std::string event;
    std::string recorded_at;
    std::optional<std::string> project_id_hash;
    std::optional<std::string> shell;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> week;
    std::optional<std::string> kind;
    bool operator==(LoopEventRow const&) const = default;
};

// The loop_events table.
Result<void> insert_loop_event(Database& db, LoopEventRow const& row);
/// Every row, by recorded_at ascending.
Result<std::vector<LoopEventRow>> list_loop_events(Database& db);
/// The week of the latest "project_opened" row of a project hash.
Result<std::optional<std::string>> latest_loop_project_opened_week(Database& db, std::string const& project_hash);

/// The per-installation key: loop-metrics.key in the application data
/// directory, created (32 random bytes, mode 0600) when missing or empty, or
/// when it cannot be read. It is placed once: a new key moves to its name
/// only while nothing stands there, so of starts that create it at once the
/// first to land gives every one the key. Only the application's own file
/// is read; a stranger there is moved aside whole and named in the log (a
/// folder stays, and no key is made).
SettingsResult<std::string> loop_metrics_key();

/// What the front end reports with one event.
struct LoopEventInput {
    LoopEventName event = LoopEventName::ProjectOpened;
    std::optional<std::string> project_path;
    std::optional<std::string> shell;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> kind;
};

/// Records one event at now when loop metrics are on (a "project_opened" in a
/// later week than the project's previous one also records "session_returned").
SettingsResult<void> record_loop_event(Database& db, LoopEventInput const& input,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// Writes every stored event with the weekly counts to dest_path; returns the
/// number of events written.
SettingsResult<std::size_t> export_loop_events(Database& db, std::filesystem::path const& dest_path,
                                               std::chrono::system_clock::time_point now =
                                                   std::chrono::system_clock::now());

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::LoopEventName)
RAVEL_JSON_DECLARE(ravel::LoopEventRow)
