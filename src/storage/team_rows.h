// The Team run and member rows a session start reads, and the Team binding of
// a session row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"

namespace ravel::storage {

/// One `team_runs` row.
struct TeamRunRow {
    std::string id;
    std::string lead_session_id;
    std::string project_path;
    std::string workspace_path;
    std::int64_t multiplier = 0;
    std::string status;  ///< e.g. "running", "quota_paused"
    std::string mode;
    std::string config_json;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> completed_at;
};

/// One `team_members` row.
struct TeamMemberRow {
    std::string id;
    std::string run_id;
    std::string session_id;
    std::int32_t slot = 0;
    std::string role;
    std::string status;  ///< e.g. "crashed", "closed"
    std::int64_t created_at = 0;
    std::optional<std::int64_t> closed_at;
};

/// The run, none without a row; "Get team_run failed: {}".
Result<std::optional<TeamRunRow>> get_team_run(Database& db, std::string_view run_id);
/// The run's members ordered by slot; "Prepare list team_members failed: {}",
/// "Query list team_members failed: {}" or "Row iterate failed: {}".
Result<std::vector<TeamMemberRow>> list_team_members(Database& db, std::string_view run_id);
/// Sets the session row's team_run_id and team_role; "Set session team failed: {}".
Result<void> set_session_team(Database& db, std::string_view session_id, std::string_view run_id,
                              std::string_view role);

}  // namespace ravel::storage
