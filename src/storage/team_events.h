// The Team event log and the run status as session runtimes write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace ravel::storage {

/// A new Team event id: "te_" and a random version-4 UUID written as 32
/// lower-case hexadecimal digits without hyphens.
std::string new_team_event_id();

/// INSERT OR REPLACE of one `team_events` row; "Insert team_event failed: {}".
Result<void> insert_team_event(Database& db, std::string_view id, std::string_view run_id, std::int64_t ts_ms,
                               std::string_view kind, std::optional<std::string_view> actor_session_id,
                               std::string_view payload_json);
/// Sets the run's status (and completed_at when given); "Update team_run failed: {}".
Result<void> update_team_run_status(Database& db, std::string_view run_id, std::string_view status,
                                    std::optional<std::int64_t> completed_at);

}  // namespace ravel::storage
