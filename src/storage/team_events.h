// The Team event journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/team_rows.h"

namespace ravel::storage {

/// One `team_events` row.
struct TeamEventRow {
    std::string id;
    std::string run_id;
    std::int64_t ts = 0;
    std::string kind;
    std::optional<std::string> actor_session_id;
    std::string payload_json;  ///< stored and returned as written

    bool operator==(TeamEventRow const&) const = default;
};

/// A Team event id of the Codex approval path: "te_" and a random version-4
/// UUID written as 32 lower-case hexadecimal digits without hyphens.
std::string new_team_event_id();

/// INSERT OR REPLACE of one `team_events` row; "Insert team_event failed: {}".
Result<void> insert_team_event(Database& db, std::string_view id, std::string_view run_id, std::int64_t ts_ms,
                               std::string_view kind, std::optional<std::string_view> actor_session_id,
                               std::string_view payload_json);
/// The run's whole journal by time, then id; "Prepare list team_events
/// failed: {}", "Query list team_events failed: {}", "Row iterate failed: {}".
Result<std::vector<TeamEventRow>> list_team_events(Database& db, std::string_view run_id);

}  // namespace ravel::storage
