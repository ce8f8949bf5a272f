// The Team turn ledger: one row per member model turn (own "root" turns,
// native sub-agent turns and recovery turns), opened under the run's
// admission fence and closed with its outcome, usage and duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// One `team_turn_ledger` row.
struct TeamTurnRow {
    std::string id;
    std::string run_id;
    std::string session_id;
    std::string provider_turn_id = "root";  ///< "root", or the agent's id of a sub-agent turn
    std::string member_role;                ///< "lead", "worker" or "unknown"
    std::string task_id;
    std::uint64_t assignment_generation = 0;
    std::string turn_kind;
    std::string model;
    std::string effort;
    std::string mode;
    bool rework = false;
    std::string status;  ///< "active", "completed", "interrupted", "failed", "dispatch_failed"
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> provider_reported_tokens;
    std::optional<std::uint64_t> duration_ms;
    std::uint64_t cancellation_epoch = 0;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> completed_at;

    bool operator==(TeamTurnRow const&) const = default;
};

/// The usage a finished turn reports; an absent count was not reported.
struct TeamTurnUsage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
};

/// Whether an observation opened a sub-agent row, and whether that provider
/// turn's row is open after it.
struct NativeChildObservation {
    bool inserted = false;
    bool active = false;

    bool operator==(NativeChildObservation const&) const = default;
};

/// The 22 ledger columns in field order, for SELECT lists.
extern std::string_view const kTeamTurnColumns;

/// Reads one row of the ledger columns; negative unsigned values read as 0.
sqlite::Result<TeamTurnRow> team_turn_from_row(sqlite::Statement const& stmt);
/// The row with that id on a connection the caller holds (inside its
/// transaction); any failure, no row included, is "Read Team turn failed: {}".
Result<TeamTurnRow> query_team_turn_by_id(sqlite::Connection& conn, std::string_view id);

// ---- member turns -----------------------------------------------------------

/// Opens an active row while the run's admission is open under the turn's
/// cancellation epoch.
Result<void> begin_team_turn(Database& db, TeamTurnRow const& turn);
/// Closes the member's open root row; none when it has none.
Result<std::optional<TeamTurnRow>> finish_active_team_turn(Database& db, std::string_view run_id,
                                                           std::string_view session_id, std::string_view status,
                                                           TeamTurnUsage const& usage,
                                                           std::optional<std::uint64_t> duration_ms,
                                                           std::int64_t completed_at);
/// Fills in the model (root rows and rows still "unknown"), effort and mode
/// of the member's open rows; blank values count as absent. Returns the
/// number of rows matched.
Result<std::uint64_t> enrich_active_team_turns(Database& db, std::string_view run_id, std::string_view session_id,
                                               std::optional<std::string_view> model,
                                               std::optional<std::string_view> effort,
                                               std::optional<std::string_view> mode);
/// Closes every open row of the run as "interrupted"; returns the count.
Result<std::uint64_t> interrupt_active_team_turns(Database& db, std::string_view run_id, std::int64_t now);
/// Closes every open row of one member as "interrupted"; returns the count.
Result<std::uint64_t> interrupt_active_team_member_turns(Database& db, std::string_view run_id,
                                                         std::string_view session_id, std::int64_t now);
/// Closes the open rows of every member not in live_session_ids; returns the
/// count. An empty list closes every open row of the run.
Result<std::uint64_t> reconcile_active_team_turns(Database& db, std::string_view run_id,
                                                  std::vector<std::string> const& live_session_ids, std::int64_t now);
/// Opens a root "recovery" row for a member without an open root row, under
/// the run's durable epoch; false when the member had one already.
Result<bool> ensure_recovered_team_turn(Database& db, TeamTurnRow const& turn);
/// The run's rows by start time, then id.
Result<std::vector<TeamTurnRow>> list_team_turns(Database& db, std::string_view run_id);

// ---- native sub-agent turns -------------------------------------------------

/// Opens the row of a sub-agent turn the first time it is seen, attributed
/// like the member's own turn and stamped with the run's current epoch.
Result<NativeChildObservation> observe_native_child_turn(Database& db, std::string_view id, std::string_view run_id,
                                                         std::string_view session_id, std::string_view provider_turn_id,
                                                         std::optional<std::string_view> model,
                                                         std::int64_t started_at);
/// Records a model change and a reported token total (which never shrinks)
/// on the provider turn's open row; true when one row changed.
Result<bool> update_native_child_turn(Database& db, std::string_view run_id, std::string_view session_id,
                                      std::string_view provider_turn_id, std::optional<std::string_view> model,
                                      std::optional<std::uint64_t> provider_reported_tokens);
/// Closes the provider turn's open row; none when it has none.
Result<std::optional<TeamTurnRow>> finish_native_child_turn(Database& db, std::string_view run_id,
                                                            std::string_view session_id,
                                                            std::string_view provider_turn_id, std::string_view status,
                                                            std::optional<std::string_view> model,
                                                            std::optional<std::uint64_t> provider_reported_tokens,
                                                            std::int64_t completed_at);

}  // namespace ravel::storage
