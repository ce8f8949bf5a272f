// Making a Team run live and keeping its member list: the registration of a
// reserved (or a direct) run with its board, runtime and member listeners,
// a further worker joining a free reserved slot, and a closed worker
// leaving the board.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_types.h"
#include "json/json_fwd.h"
#include "storage/team_rows.h"
#include "team/effects/team_run_config.h"
#include "team/team_board.h"

namespace ravel {

struct CommandContext;
class AppState;
class Database;
class TeamRegistry;

namespace team_effects {

/// What the front end registers a run with.
struct TeamRunRegistration {
    std::optional<std::string> run_id;
    std::string lead_session_id;
    std::string project_path;
    std::string workspace_path;
    std::uint32_t multiplier = 0;
    std::string mode;
    std::vector<TeamMemberSpec> members;
};

/// Makes the run live: {"run", "snapshot"}.
std::expected<Json, std::string> team_register_run(CommandContext const& app, TeamRunRegistration const& request);

/// Stores a run that was never reserved, with its members and "run_started".
std::expected<storage::TeamRunRow, std::string> persist_new_run(Database& db, std::string const& run_id,
                                                                TeamRunRegistration const& request, std::int64_t now);

/// The checks and writes of a worker's registration: the board snapshot and
/// whether the worker was added now (false: it already held the slot).
std::expected<std::pair<team::TeamSnapshot, bool>, std::string> register_team_member_inner(
    AppState& state, TeamRegistry& teams, std::string const& run_id, std::string const& session_id,
    std::uint32_t slot, std::string const& name);
/// Hands the policy to the session's live agent.
std::expected<void, std::string> apply_team_worker_policy(AppState& state, std::string const& session_id,
                                                          agents::CodexSessionPolicy const& policy);
/// Puts a worker on the live run's board in a free reserved slot.
std::expected<Json, std::string> team_register_member(CommandContext const& app, std::string const& run_id,
                                                      std::string const& session_id, std::uint32_t slot,
                                                      std::string const& name);

/// Takes a worker at a safe close boundary off the live run.
std::expected<void, std::string> team_member_closed(CommandContext const& app, std::string const& run_id,
                                                    std::string const& session_id);

}  // namespace team_effects
}  // namespace ravel
