// Which Team members have a model turn in progress, asked of their live
// agents: the occupancy a resume rebuilds, the bounded wait for a whole run
// to go quiet, and the bounded wait for one preserved member.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace ravel {

class AppState;
class TaskPool;

namespace team_effects {

/// The given sessions whose agent has a turn in progress, sorted; every
/// session must have a live agent that can tell.
std::expected<std::vector<std::string>, std::string> authoritative_active_team_roots(
    AppState& state, TaskPool& pool, std::vector<std::string> const& session_ids);

/// Succeeds once no given session with a live agent has a turn in progress
/// (checked every 100 ms); "Team did not become quiescent within {} ms: {}"
/// with the last check's blockers when the limit passes first.
std::expected<void, std::string> await_team_quiescence(AppState& state, TaskPool& pool,
                                                       std::vector<std::string> const& session_ids,
                                                       std::chrono::milliseconds limit);

/// Succeeds once the member's live agent reports no turn in progress within
/// the limit (each check at most 500 ms).
std::expected<void, std::string> await_registered_team_member_idle(AppState& state, TaskPool& pool,
                                                                   std::string const& session_id,
                                                                   std::chrono::milliseconds limit);

}  // namespace team_effects
}  // namespace ravel
