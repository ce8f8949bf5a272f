// Team write admission: whether a Team worker may write the files it asks to
// write now. Every check fails closed: what cannot be read or proven refuses
// the write with a reason text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/team_store.h"

namespace ravel {

class AppState;

/// The answer for one write of a Team worker.
struct TeamFileApproval {
    std::string run_id;  ///< the Team run the answer refers to
    std::string reason;
    bool allowed = false;

    bool operator==(TeamFileApproval const&) const = default;
};

// The Team records as far as the checks read them.

/// A Team run.
struct TeamRunRow {
    std::string id;
    std::string workspace_path;
    std::string mode;  ///< "strict" or "advisory"
};

/// A Team run's admission and base record.
struct TeamRunControlRow {
    std::string run_id;
    std::string admission_state;  ///< "open", "closing" or "closed"
    std::int64_t base_generation = 0;
    std::optional<std::string> base_head;
    std::string base_dirty_paths_json;  ///< a JSON list of paths
    std::string base_state;             ///< "valid" or "invalid"
};

/// A Team task.
struct TeamTaskRow {
    std::string id;
    std::string status;
    std::optional<std::string> assigned_session_id;
    std::int64_t assignment_generation = 0;
};

/// A member's claim on paths.
struct TeamClaimRow {
    std::string task_id;
    std::string session_id;
    std::string path_glob;
    std::int64_t generation = 0;
};

/// A member's write lease of one assignment generation.
struct TeamWriteLeaseRow {
    std::int64_t base_generation = 0;
    std::string state;  ///< "validated" or "invalid"
    std::optional<std::string> reason;
};

/// The Team persistence operations the checks use (synchronous).
class TeamAdmissionStore {
public:
    virtual ~TeamAdmissionStore() = default;
    /// None when the session row does not exist.
    virtual Result<std::optional<SessionTeamInfo>> session_team_info(std::string const& session_id) = 0;
    virtual Result<std::optional<TeamRunRow>> get_team_run(std::string const& run_id) = 0;
    /// Ordered by creation time, then id.
    virtual Result<std::vector<TeamClaimRow>> list_team_claims(std::string const& run_id, bool active_only) = 0;
    /// Ordered by wave, creation time, id.
    virtual Result<std::vector<TeamTaskRow>> list_team_tasks(std::string const& run_id) = 0;
    virtual Result<std::optional<TeamRunControlRow>> get_team_run_control(std::string const& run_id) = 0;
    virtual Result<std::optional<TeamWriteLeaseRow>> get_team_write_lease(std::string const& run_id,
                                                                          std::string const& session_id,
                                                                          std::int64_t assignment_generation) = 0;
    /// Inserts a validated lease while admission is open, the base valid and
    /// still of base_generation; true when a validated lease of that base
    /// generation exists afterwards.
    virtual Result<bool> validate_team_write_lease(std::string const& run_id, std::string const& session_id,
                                                   std::int64_t assignment_generation, std::int64_t base_generation,
                                                   std::int64_t now_ms) = 0;
    /// In one transaction: marks the run's base invalid and records the
    /// invalid lease with its reason.
    virtual Result<void> invalidate_team_write_lease(std::string const& run_id, std::string const& session_id,
                                                     std::int64_t assignment_generation, std::int64_t base_generation,
                                                     std::string const& reason, std::int64_t now_ms) = 0;
    virtual Result<void> insert_team_event(std::string const& id, std::string const& run_id, std::int64_t ts_ms,
                                           std::string const& kind, std::string const& actor_session_id,
                                           std::string const& payload_json) = 0;
};

/// What the base check asks of git about the Team workspace.
class TeamWorkspaceGit {
public:
    virtual ~TeamWorkspaceGit() = default;
    /// git with args in dir: the trimmed standard output, or an error text.
    virtual std::expected<std::string, std::string> run_git(std::filesystem::path const& dir,
                                                            std::vector<std::string> const& args) = 0;
    /// The workspace's dirty paths ("old -> new" for a rename), or an error text.
    virtual std::expected<std::vector<std::string>, std::string> workspace_dirty_paths(
        std::filesystem::path const& dir) = 0;
};

/// Whether a claim pattern covers a workspace-relative path ("/" separators).
using ClaimGlobMatcher = std::function<bool(std::string_view pattern, std::string_view path)>;

/// The Team write checks over one application state.
class TeamWriteAdmission {
public:
    TeamWriteAdmission(AppState& state, TeamAdmissionStore& store, TeamWorkspaceGit& git, ClaimGlobMatcher match_glob)
        : state_(state), store_(store), git_(git), match_glob_(std::move(match_glob)) {}

    /// The decision for a write touching paths; none when the session is no
    /// Team worker (the ordinary approval rules apply).
    std::optional<TeamFileApproval> strict_team_file_approval(std::string const& session_id,
                                                              std::vector<std::string> const& paths);

    /// Before a worker's first write of an assignment: the workspace must
    /// still be in the state the plan was made against; records the lease.
    std::expected<void, std::string> validate_team_first_write_base(TeamRunRow const& run,
                                                                    std::string const& session_id);

private:
    bool any_match(std::vector<TeamClaimRow const*> const& claims, std::string_view path) const;
    void write_event(std::string const& run_id, std::string const& session_id, std::string const& kind,
                     std::int64_t assignment_generation, std::int64_t base_generation,
                     std::optional<std::string> const& reason);

    AppState& state_;
    TeamAdmissionStore& store_;
    TeamWorkspaceGit& git_;
    ClaimGlobMatcher match_glob_;
};

/// The target's path relative to the Team workspace with "/" separators, or
/// the reason it is not a confined write target (outside the workspace, the
/// workspace itself, through a link or a non-directory, a hard-linked file).
std::expected<std::string, std::string> strict_team_workspace_relative_path(std::filesystem::path const& workspace,
                                                                            std::string const& target);

}  // namespace ravel
