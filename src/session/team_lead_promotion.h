// Promoting a Codex session to the lead of a Team: the lead's process is
// stopped, the Team's workspace decided (a new isolated Team worktree on the
// Team branch, the lead's own worktree, or scans-only in the opened
// checkout), the lead bound to it durably and its Codex thread restarted
// there with the Team's standing contract. A failure after the stop puts the
// lead back into its pre-Team workspace and thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_interfaces.h"
#include "agents/registry.h"
#include "app_state/session_info.h"
#include "json/read.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// The lead's workspace before the Team start; JSON keys "isolation",
/// "worktreePath", "workspacePath", "branch", "baseTreeSha", "wasConnected".
struct TeamLeadWorkspaceSnapshot {
    std::string isolation;  ///< "worktree" or "shared"
    std::optional<std::string> worktree_path;
    std::optional<std::string> workspace_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;
    bool was_connected = false;

    /// The workspace fields of the live record; was_connected when its
    /// status is connected.
    static TeamLeadWorkspaceSnapshot from_session(SessionInfo const& session);
    bool operator==(TeamLeadWorkspaceSnapshot const&) const = default;
};

/// What a successful promotion hands the Team start.
struct TeamLeadPreparation {
    SessionInfo session;                     ///< the lead as read back after its restart
    TeamLeadWorkspaceSnapshot pre_team_lead;
    std::optional<std::string> fallback_reason;  ///< why the run is scans-only
    std::optional<std::string> origin_branch;    ///< the main checkout's branch at promotion
    bool scans_only = false;
    bool team_created_worktree = false;  ///< this promotion created the Team checkout
};

/// Promotes the connected or idle Codex session lead_session_id.
std::expected<TeamLeadPreparation, std::string> prepare_codex_team_lead(
    agents::AppHandle const& app, AppState& state, std::string const& lead_session_id, std::string const& team_branch,
    std::string standing_contract, agents::AdapterRegistry const& adapters = agents::registry::instance());

/// Puts the lead back after a failed promotion (called under the
/// promotion's claim and lock): stops the restarted process, restores the
/// pre-Team workspace and thread, sweeps the Team-created checkout. Returns
/// error, followed by " Rollback incomplete: {}" when the undo failed.
std::string rollback_failed_team_lead_preparation_claimed(
    agents::AppHandle const& app, AppState& state, std::string error, SessionInfo const& pre_team_session,
    std::string const& thread_id, std::optional<std::string> const& team_created_worktree,
    agents::AdapterRegistry const& adapters = agents::registry::instance());

/// Whether a snapshot may be restored for the project (and a Team-created
/// checkout swept with it).
std::expected<void, std::string> validate_team_lead_workspace_snapshot(
    std::string const& project_path, TeamLeadWorkspaceSnapshot const& snapshot,
    std::optional<std::string> const& team_created_worktree);

/// Whether the Team-created checkout is the lead's current one.
std::expected<void, std::string> validate_team_created_worktree_cleanup_target(
    SessionInfo const& current_session, std::optional<std::string> const& team_created_worktree);

/// The durable Codex thread of a session: the live conversation id when not
/// blank after trimming, else the stored one when not blank, else none. The
/// storage error's text when the stored id cannot be read.
std::expected<std::optional<std::string>, std::string> durable_codex_thread_id(AppState& state,
                                                                               std::string const& session_id);

/// Takes the session's handle out of the live handles and stops it; a
/// teardown that does not settle is logged as "[team] {role} {} teardown did
/// not settle cleanly: {}".
void stop_team_session_process(agents::AppHandle const& app, AppState& state, std::string const& session_id,
                               std::string_view role);

/// Removes a Team-created checkout that nobody owns any more (the caller
/// holds the worktree lifecycle lock) and tells project context.
std::expected<void, std::string> sweep_team_created_worktree_after_restore(TaskPool& pool, AppState& state,
                                                                           std::string const& project_path,
                                                                           std::string const& worktree_path);

}  // namespace ravel::session

RAVEL_JSON_DECLARE(ravel::session::TeamLeadWorkspaceSnapshot)
