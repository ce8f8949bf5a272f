// Team STRICT rules of a Codex session: a Team worker's shell commands,
// permission requests and persistent grants are denied, and its file changes
// allowed or denied by the Team's ownership rule, without a prompt. Also the
// switch that lets Team members' child-agent file changes through, and what
// a Codex session asks of a running Team (CodexTeamLink).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"
#include "agents/codex/approvals.h"
#include "agents/codex/shell_write_assessment.h"
#include "app_state/team_admission.h"
#include "json/json.h"

namespace ravel::agents::codex {

/// What a Codex session asks of the Team runtime. The Team runtime registers
/// its implementation as a managed state of the shell; without one no
/// session counts as a Team worker and no run can be paused or noted.
class CodexTeamLink {
public:
    virtual ~CodexTeamLink() = default;
    /// The write decision for a worker (none: not a Team worker). With no
    /// paths the decision always denies, so callers use it as the worker test.
    virtual std::optional<TeamFileApproval> strict_team_file_approval(std::string const& session_id,
                                                                      std::vector<std::string> const& paths) = 0;
    /// The live run the session is a member of.
    virtual std::optional<std::string> run_id_for_member(std::string const& session_id) = 0;
    /// For a live run: sets its board's paused flag, drops its queued
    /// automation and returns its TeamSnapshot; none when the run is not live.
    virtual std::optional<Json> pause_run_for_stale_base(std::string const& run_id) = 0;
    /// Queues the note for the member's next coordination message when the
    /// run is live and the session a worker on its board; false otherwise.
    virtual bool queue_member_note(std::string const& run_id, std::string const& session_id,
                                   std::string const& note) = 0;
};

/// How a Team worker's request is answered.
struct StrictTeamApprovalResolution {
    TeamFileApproval decision;
    std::vector<std::string> paths;
    std::string classification_reason;
    std::string classification;
};

/// The Team resolution of a request; none when the session is no Team worker
/// or the tool is not "PermissionRequest", "Edit" or "Bash".
std::optional<StrictTeamApprovalResolution> resolve_strict_team_approval(AppHandle const& app,
                                                                         std::string const& session_id,
                                                                         ApprovalRequest const& request);
/// The decision of CodexTeamLink::strict_team_file_approval when a link and
/// the application state are registered.
std::optional<TeamFileApproval> strict_team_file_approval(AppHandle const& app, std::string const& session_id,
                                                          std::vector<std::string> const& paths);

/// {"toolName", "paths", "classification", "classificationReason", "reason"}, compact.
std::string strict_team_approval_payload(std::string const& tool_name, StrictTeamApprovalResolution const& resolution);

/// The sorted write paths of an "Edit" request's tool input, or the first fault.
std::expected<std::vector<std::string>, std::string> approval_write_paths(ApprovalRequest const& request);
/// The request's persistent grant root (none when missing or empty).
std::expected<std::optional<std::string>, std::string> approval_grant_root(ApprovalRequest const& request);

/// "item/started" or "item/completed" of an item of type "fileChange".
bool is_file_change_notification(std::string const& method, Json const& params);
/// Whether the session is a Team worker or lead (its stored Team role).
bool team_child_file_changes_enabled(AppHandle const& app, std::string const& session_id);

/// The note a denied worker receives at its next coordination message.
std::string strict_approval_correction_note(std::string const& reason);

}  // namespace ravel::agents::codex
