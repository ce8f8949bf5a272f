// Putting the Codex sessions of a Team back to work: resuming (or
// rebuilding) a persisted Team worker with its Codex policy, cleaning up
// after a failed worker resume, and restoring a Team lead to the workspace
// and thread it had before an aborted Team start.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_interfaces.h"
#include "agents/agent_types.h"
#include "agents/registry.h"
#include "app_state/session_info.h"
#include "session/team_lead_promotion.h"

namespace ravel {
class AppState;
struct PersistedSession;
}  // namespace ravel

namespace ravel::session {

/// Whether Codex still keeps the rollout file of a thread (blocking; run on
/// the pool). The Codex runtime provides it.
using RolloutProbe = std::function<bool(std::string const& thread_id)>;

/// What resuming one Team worker needs besides its session id.
struct TeamWorkerResume {
    std::string run_id;
    std::string project_path;    ///< the run's project path
    std::string workspace_path;  ///< the folder the run's members work in
    std::string worker_instructions;
    bool multi_agent = false;
    agents::CodexSessionPolicy policy;
    bool rebuild = false;  ///< take the old process away and start a new thread
};

/// Resumes (or re-attaches to, or rebuilds) a persisted Team worker; the
/// worker's live record and whether it now runs on a new or unverified
/// thread (rebuilt).
std::expected<std::pair<SessionInfo, bool>, std::string> resume_codex_team_worker(
    agents::AppHandle const& app, AppState& state, std::string const& session_id, TeamWorkerResume const& resume,
    RolloutProbe const& rollout_exists, agents::AdapterRegistry const& adapters = agents::registry::instance());

/// The live record of a stored Team worker after checking it against the
/// run's project and workspace (runs path resolution; call it on the pool).
std::expected<SessionInfo, std::string> persisted_team_worker_session(PersistedSession const& row,
                                                                      std::string const& project_path,
                                                                      std::string const& workspace_path);

/// False only when the rollout was found and both thread ids are present and
/// equal after trimming.
bool team_worker_resume_was_rebuilt(bool rollout_missing, std::optional<std::string> const& previous_thread_id,
                                    std::optional<std::string> const& thread_id_after);

/// Stops the worker's process, forgets its live record and stores
/// "errored"; never fails.
void cleanup_failed_team_worker_resume(agents::AppHandle const& app, AppState& state, std::string const& session_id);

/// Puts the lead back into its pre-Team workspace and thread after an
/// aborted Team start and sweeps the checkout the start created.
std::expected<SessionInfo, std::string> restore_codex_team_lead_after_abort(
    agents::AppHandle const& app, AppState& state, std::string const& session_id,
    TeamLeadWorkspaceSnapshot const& snapshot, std::optional<std::string> const& team_created_worktree,
    agents::AdapterRegistry const& adapters = agents::registry::instance());

}  // namespace ravel::session
