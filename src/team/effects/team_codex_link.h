// TeamCodexLink: what a Codex session asks of the running Team, answered by
// the Team registry (live runs and members, the stale-base pause, member
// notes) and by the strict write check over the durable Team rows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex/team_approval.h"

namespace ravel {

class AppState;
class TeamRegistry;
class DatabaseTeamAdmissionStore;
class TeamWriteAdmission;

namespace team_effects {

class GitTeamWorkspace;

/// The application's CodexTeamLink (a managed state registered at start-up).
class TeamCodexLink final : public agents::codex::CodexTeamLink {
public:
    TeamCodexLink(std::shared_ptr<AppState> state, std::shared_ptr<TeamRegistry> teams);
    ~TeamCodexLink() override;

    std::optional<TeamFileApproval> strict_team_file_approval(std::string const& session_id,
                                                              std::vector<std::string> const& paths) override;
    std::optional<std::string> run_id_for_member(std::string const& session_id) override;
    std::optional<Json> pause_run_for_stale_base(std::string const& run_id) override;
    bool queue_member_note(std::string const& run_id, std::string const& session_id, std::string const& note) override;

private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<TeamRegistry> teams_;
    std::unique_ptr<DatabaseTeamAdmissionStore> store_;
    std::unique_ptr<GitTeamWorkspace> git_;
    std::unique_ptr<TeamWriteAdmission> admission_;
};

}  // namespace team_effects
}  // namespace ravel
