// A Team run's task board as mirrored into the database, and the members'
// file claims on it (released, never deleted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"

namespace ravel::storage {

/// One `team_tasks` row.
struct TeamTaskRow {
    std::string id;  ///< the run id, a colon and the label
    std::string run_id;
    std::string label;
    std::string title;
    std::string goal;
    std::string files_json;       ///< compact JSON array of strings
    std::string depends_on_json;  ///< compact JSON array of labels
    std::int64_t wave_index = 0;
    std::string status;
    std::optional<std::string> assigned_session_id;
    std::optional<std::string> result_summary;
    std::uint64_t assignment_generation = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(TeamTaskRow const&) const = default;
};

/// One `team_claims` row.
struct TeamClaimRow {
    std::string id;
    std::string run_id;
    std::string task_id;
    std::string session_id;
    std::string path_glob;  ///< as the member gave it
    std::uint64_t generation = 0;
    std::string status;  ///< "active" or "released"
    std::int64_t created_at = 0;
    std::optional<std::int64_t> released_at;

    bool operator==(TeamClaimRow const&) const = default;
};

/// The run's tasks by wave, creation time and id.
Result<std::vector<TeamTaskRow>> list_team_tasks(Database& db, std::string_view run_id);
/// INSERT OR REPLACE of the task (assignee and summary become NULL);
/// "Upsert team_task failed: {}".
Result<void> upsert_team_task(Database& db, TeamTaskRow const& task);
/// Sets the assignee (absent: NULL) and status; "Assign team_task failed: {}".
Result<void> assign_team_task(Database& db, std::string_view id, std::optional<std::string_view> assigned_session_id,
                              std::string_view status, std::int64_t updated_at);
/// Sets the status and, when given, the summary; "Set team_task status failed: {}".
Result<void> set_team_task_status(Database& db, std::string_view id, std::string_view status,
                                  std::optional<std::string_view> result_summary, std::int64_t updated_at);

/// The run's claims (only active ones when active_only) by creation time, then id.
Result<std::vector<TeamClaimRow>> list_team_claims(Database& db, std::string_view run_id, bool active_only);
/// In one transaction releases the task's active claims and inserts one
/// active claim ("tc-" id) per non-blank glob, in the given order.
Result<void> replace_team_claims(Database& db, std::string_view run_id, std::string_view task_id,
                                 std::string_view session_id, std::uint64_t generation,
                                 std::vector<std::string> const& path_globs, std::int64_t now);
/// Releases every active claim of the task; "Release team_claims failed: {}".
Result<void> release_team_claims_for_task(Database& db, std::string_view task_id, std::int64_t now);

}  // namespace ravel::storage
