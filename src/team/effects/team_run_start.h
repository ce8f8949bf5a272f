// The two-stage start of a Team run: a connected Codex session becomes the
// lead of a reserved run (its Team worktree or a scans-only run, its standing
// instructions, native multi-agent off), and a reservation that was never
// registered is rolled back: workers proven gone and deleted, the lead back
// in its pre-Team workspace and thread, the reservation completed. Both
// hold the lead's "lead-start:{id}" lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_state/session_info.h"
#include "json/json_fwd.h"
#include "session/team_lead_promotion.h"
#include "storage/team_rows.h"

namespace ravel {

struct CommandContext;
class AppState;
class Database;
class TeamRegistry;

namespace team_effects {

/// The configuration-mutation key that serialises starts of one lead.
std::string lead_start_key(std::string const& lead_session_id);

/// The lead's standing instructions for a run of the given multiplier.
std::string team_lead_instructions(std::uint32_t multiplier);

/// Turns the Codex session into the lead of a reserved run, or returns the
/// lead's unfinished run unchanged: {"run", "session", "scansOnly", "fallbackReason"}.
std::expected<Json, std::string> team_start(CommandContext const& app, std::string const& lead_session_id,
                                            std::uint32_t multiplier, std::string const& mode);

/// Puts the prepared lead back after a failure before the reservation; the
/// text to report.
std::string rollback_prepared_team_start(CommandContext const& app, std::string error, AppState& state,
                                         std::string const& lead_session_id,
                                         session::TeamLeadPreparation const& preparation);

/// What a start rollback needs to know before it acts.
struct TeamStartAbortContext {
    storage::TeamRunRow run;
    session::TeamLeadWorkspaceSnapshot pre_team_lead;
    std::vector<std::string> workers;  ///< provisional worker sessions, by id
    std::optional<std::string> team_created_worktree;
};

/// Whether the run's events hold "run_registered".
std::expected<bool, std::string> team_run_has_registered_marker(Database& db, std::string const& run_id);
/// Reads and checks what the rollback of a reservation needs.
std::expected<TeamStartAbortContext, std::string> load_team_start_abort_context(Database& db,
                                                                                std::string const& run_id);
/// Proves, worker by worker, that no process of a provisional worker is left.
std::expected<void, std::string> prove_team_start_workers_stopped(AppState& state, CommandContext const& app,
                                                                  std::vector<std::string> const& workers);
/// Rolls a reservation back (the caller holds the lead's start lock); the
/// restored lead.
std::expected<SessionInfo, std::string> abort_team_start_inner(CommandContext const& app, AppState& state,
                                                               TeamRegistry& teams, std::string const& run_id);
/// The abort command: the lead's start lock around abort_team_start_inner.
std::expected<SessionInfo, std::string> team_abort_start(CommandContext const& app, std::string const& run_id);

}  // namespace team_effects
}  // namespace ravel
