// Steering a live Team run from the front end: single workers (drain, force
// stop, watchdog interrupt, task reassignment, rebuild), the run's settings
// (native multi-agent policy, ownership mode, multiplier, pause) and its
// drives (tick, quota resumption, a user's message to a member). Every board
// change goes through a coordinator drive and apply_effects; member
// processes change only through their handles' detached operations, one
// after the other, switched back last first when one fails. A pause is not
// lifted while a quota pause or a stop holds the run's admission closed: the
// quota resumption reopens it. Scaling stays within the economic evidence.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_types.h"
#include "app_state/session_info.h"
#include "json/json_fwd.h"

namespace ravel {

struct CommandContext;
class AppState;
class TeamRegistry;

namespace team_effects {

/// What a member stop did: whether the member may be closed now and the task
/// a force stop returned to the board.
struct TeamStopMemberInfo {
    bool close_now = false;
    std::optional<std::string> returned_task;
};
Json team_stop_member_json(TeamStopMemberInfo const& info);

/// Drains (or, with force, closes) one worker and shrinks the run to its
/// running workers plus the lead.
std::expected<TeamStopMemberInfo, std::string> stop_team_member(CommandContext const& app, AppState& state,
                                                                 TeamRegistry& teams, std::string const& run_id,
                                                                 std::string const& session_id, bool force);
/// Cancels the turn of a worker silent for the item-activity watchdog.
std::expected<void, std::string> interrupt_team_member(CommandContext const& app, AppState& state,
                                                       TeamRegistry& teams, std::string const& run_id,
                                                       std::string const& session_id);

/// Moves an assigned task to an idle worker.
std::expected<void, std::string> reassign_team_task(CommandContext const& app, TeamRegistry& teams,
                                                    std::string const& run_id, std::string const& task_label,
                                                    std::string const& target_session_id);

/// One restarted worker: its live record and whether it runs on a fresh thread.
struct TeamResumedWorker {
    SessionInfo session;
    bool rebuilt = false;
};
Json team_resumed_worker_json(TeamResumedWorker const& worker);

/// Restarts a broken worker on a fresh thread with the worker contract; the
/// worker and the run's snapshot afterwards (as JSON).
std::expected<std::pair<TeamResumedWorker, Json>, std::string> rebuild_team_worker(CommandContext const& app,
                                                                                   AppState& state,
                                                                                   TeamRegistry& teams,
                                                                                   std::string const& run_id,
                                                                                   std::string const& session_id);

// ---- native multi-agent policy and ownership mode ---------------------------

/// Sets each member's native multi-agent mode in list order; when one fails,
/// the members switched before it get their previous flag back, last first.
std::expected<void, std::string> apply_team_multi_agent_states(AppState& state,
                                                               std::vector<std::pair<std::string, bool>> const& switches,
                                                               std::map<std::string, bool> const& previous);
/// Gives each target its policy back, last first; the failures in the order
/// they occurred (empty when every target was restored).
std::vector<std::string> rollback_team_worker_policies(AppState& state, std::vector<std::string> const& targets,
                                                       std::map<std::string, agents::CodexSessionPolicy> const& policies);

/// Records that the workers stay single-agent (lifting it is refused) with
/// every live worker's native multi-agent mode off.
std::expected<void, std::string> set_team_worker_agent_restriction(CommandContext const& app, AppState& state,
                                                                   TeamRegistry& teams, std::string const& run_id,
                                                                   bool restricted);
/// Records the run's native multi-agent setting with every live member's
/// native multi-agent mode off.
std::expected<void, std::string> set_team_native_multi_agent(CommandContext const& app, AppState& state,
                                                             TeamRegistry& teams, std::string const& run_id,
                                                             bool enabled);
/// Switches the run between "strict" and "advisory" ownership while every
/// member is idle.
std::expected<void, std::string> set_team_mode(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                               std::string const& run_id, std::string const& mode);

// ---- automation, scale and messages -----------------------------------------

/// Reopens a quota-paused run's admission and resumes its planning.
std::expected<void, std::string> team_quota_resumed(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                                    std::string const& run_id);
/// The periodic nudge check of a live run.
void team_tick(CommandContext const& app, TeamRegistry& teams, std::string const& run_id);
/// Pauses or resumes the run's automation.
std::expected<void, std::string> set_team_paused(CommandContext const& app, TeamRegistry& teams,
                                                 std::string const& run_id, bool paused);

/// What a scale request did.
struct TeamScaleInfo {
    std::uint32_t previous_multiplier = 0;
    std::uint32_t requested_multiplier = 0;
    std::uint32_t target_multiplier = 0;
    std::uint32_t economic_cap = 0;
    bool policy_limited = false;
    std::string policy_reason;
    std::vector<std::uint32_t> spawn_slots;
    std::vector<std::string> draining_session_ids;
    std::vector<std::string> close_now_session_ids;
};
Json team_scale_json(TeamScaleInfo const& info);

/// Moves the run to a multiplier in 2..=5 within its economic evidence.
std::expected<TeamScaleInfo, std::string> scale_team(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                                     std::string const& run_id, std::uint32_t target_multiplier,
                                                     bool adaptive);

/// Sends the user's text to a member in the Team envelope as an admitted turn.
std::expected<void, std::string> send_to_team_member(CommandContext const& app, AppState& state, TeamRegistry& teams,
                                                     std::string const& run_id, std::string const& session_id,
                                                     std::string const& text);

}  // namespace team_effects
}  // namespace ravel
