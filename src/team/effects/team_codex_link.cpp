#include "team/effects/team_codex_link.h"

#include "app_state/app_state.h"
#include "app_state/team_admission.h"
#include "app_state/team_admission_store.h"
#include "core/text.h"
#include "git/git_read.h"
#include "storage/database.h"
#include "team/team_board.h"
#include "team/team_claims.h"
#include "team/team_drives.h"
#include "team/team_registry.h"
#include "worktree/cleanup_rules.h"

namespace ravel::team_effects {

/// Git on the Team workspace through the application's git runner.
class GitTeamWorkspace final : public TeamWorkspaceGit {
public:
    std::expected<std::string, std::string> run_git(std::filesystem::path const& dir,
                                                    std::vector<std::string> const& args) override {
        auto text = git::read_git_text(dir, args);
        if (!text) return std::unexpected(text.error().message());
        return std::move(*text);
    }
    std::expected<std::vector<std::string>, std::string> workspace_dirty_paths(
        std::filesystem::path const& dir) override {
        return worktree::workspace_dirty_paths(dir);
    }
};

TeamCodexLink::TeamCodexLink(std::shared_ptr<AppState> state, std::shared_ptr<TeamRegistry> teams)
    : state_(std::move(state)),
      teams_(std::move(teams)),
      store_(std::make_unique<DatabaseTeamAdmissionStore>(*state_->db)),
      git_(std::make_unique<GitTeamWorkspace>()),
      admission_(std::make_unique<TeamWriteAdmission>(
          *state_, *store_, *git_,
          [](std::string_view pattern, std::string_view path) { return team::match_glob(pattern, path); })) {}

TeamCodexLink::~TeamCodexLink() = default;

std::optional<TeamFileApproval> TeamCodexLink::strict_team_file_approval(std::string const& session_id,
                                                                         std::vector<std::string> const& paths) {
    return admission_->strict_team_file_approval(session_id, paths);
}

std::optional<std::string> TeamCodexLink::run_id_for_member(std::string const& session_id) {
    return teams_->run_id_for_member(session_id);
}

std::optional<Json> TeamCodexLink::pause_run_for_stale_base(std::string const& run_id) {
    if (!teams_->with_run(run_id, [](team::RunRuntime& runtime) {
            runtime.coordinator.paused = true;
            runtime.discard_queued_automation();
        }))
        return std::nullopt;
    auto snapshot = teams_->snapshot(run_id);
    if (!snapshot) return std::nullopt;
    return team::team_snapshot_json(*snapshot);
}

bool TeamCodexLink::queue_member_note(std::string const& run_id, std::string const& session_id,
                                      std::string const& note) {
    bool queued = false;
    teams_->with_run(run_id, [&](team::RunRuntime& runtime) {
        auto const* member = runtime.coordinator.member(session_id);
        if (!member || member->role != team::MemberRole::Worker) return;
        runtime.queue_member_note(session_id, note);
        queued = true;
    });
    return queued;
}

}  // namespace ravel::team_effects
