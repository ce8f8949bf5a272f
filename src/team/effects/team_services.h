// The small services of the Team effects around the registry: board and
// usage mirroring, the readers of member events, the safety-violation
// effects, the admission fence with its in-memory latch, the idleness proofs
// of member processes and the checks of an admission's run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "storage/team_control.h"
#include "team/team_registry.h"

namespace ravel {

class AppState;
class Database;
class TaskPool;
struct CommandContext;

namespace storage {
struct TeamRunRow;
}

namespace team {
enum class TaskStatus : unsigned char;
class MessagingPort;
struct DriveEffects;
struct RunRuntime;
struct TeamSnapshot;
}  // namespace team

namespace team_effects {

/// Writes the snapshot's tasks and members to the run's team tables.
void sync_board_to_db(Database& db, std::string const& run_id, team::TeamSnapshot const& snapshot, std::int64_t now);
/// Stores the runtime section's member usage as the run's usage rows.
void persist_runtime_usage(Database& db, std::string const& run_id, team::TeamSnapshot const& snapshot,
                           std::int64_t now);
/// The task label of a stored task row id ("{run}:{label}"); other ids as they are.
std::string claim_task_label(std::string_view run_id, std::string_view stored_task_id);
/// A stored JSON array of paths ("files" or "dependencies" name it in the error).
std::expected<std::vector<std::string>, std::string> decode_task_paths(std::string_view json_text,
                                                                       std::string_view what,
                                                                       std::string_view task_label);
/// The task status of its exact stored text.
std::expected<team::TaskStatus, std::string> parse_task_status(std::string_view text);
/// "git:" and the trimmed workspace path with forward slashes.
std::string workspace_resource_key(std::string_view workspace_path);

/// "completed", "failed" or "interrupted" of a member's turn end.
std::string terminal_team_turn_status(Json const& event);
/// "completed", "failed" or "interrupted" of a sub-agent's end.
std::string terminal_native_child_status(Json const& event);
/// The paths an editing tool's start names, sorted and unique.
std::vector<std::string> observed_write_paths_from_activity(Json const& event);
/// The account credit balance of a usage event ("$12.50" reads as 12.5).
std::optional<double> provider_credit_balance(Json const& event);
/// The run becomes "interrupted" and the violation is journaled.
team::DriveEffects runtime_safety_violation_effects(std::string const& session_id, std::string const& violation,
                                                    std::uint64_t cancellation_epoch);

/// Stores the closed admission fence (the caller holds the runs map) and
/// latches the runtime: cancellation requested, board paused, automation
/// dropped. On an error the runtime is unchanged.
std::expected<storage::TeamRunControlRow, std::string> close_team_admission_locked_inner(Database& db,
                                                                                         std::string const& run_id,
                                                                                         team::RunRuntime& runtime,
                                                                                         bool quota_pause);
/// Marks the run cancelling in memory when a fence could not be stored.
void apply_cancellation_latch(team::RunRuntime& runtime);

/// The admission when it belongs to the run.
std::expected<TeamTurnAdmission, std::string> require_team_admission(
    std::expected<std::optional<TeamTurnAdmission>, std::string> admitted, std::string const& run_id);

/// Succeeds when the member's agent reports no active turn; label names the
/// member in the refusal (the session id when empty).
std::expected<void, std::string> prove_team_worker_idle(AppState& state, std::string const& session_id,
                                                        std::string_view label = {});
/// Succeeds when every live member of the board (neither crashed nor closed)
/// is idle on the board and in its agent; the probes run together on the pool.
std::expected<void, std::string> prove_team_members_idle(AppState& state, TaskPool& pool,
                                                         team::TeamSnapshot const& snapshot);

/// active_messaging_port of a stored configuration text, decoded with its
/// fall-back to the defaults.
std::expected<std::unique_ptr<team::MessagingPort>, std::string> active_messaging_port(std::string_view config_json);

/// A live Team run under its configuration-mutation lock and then its
/// workspace resource lock, with the stored row and the board read under them.
struct LockedTeamRun {
    AppState& state;
    TeamRegistry& teams;
    Database& db;
    storage::TeamRunRow const& row;
    team::TeamSnapshot const& snapshot;
};

/// Takes the run's configuration lock, reads its row, takes the workspace
/// resource lock (waiting at most resource_wait) and snapshots the board, then
/// runs body with both locks held. "Team run {} is not live" and "Unknown
/// Team run {}" refuse before body runs.
std::expected<void, std::string> with_locked_team_run(
    CommandContext const& app, std::string const& run_id, std::chrono::milliseconds resource_wait,
    std::function<std::expected<void, std::string>(LockedTeamRun const&)> const& body);

/// The base checkpoint commit of a stored run configuration ("checkpointSha";
/// an empty text is none).
std::optional<std::string> run_config_checkpoint(std::string_view config_json);

}  // namespace team_effects
}  // namespace ravel
