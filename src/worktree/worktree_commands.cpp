#include "worktree/worktree_commands.h"

#include "app_state/app_state.h"
#include "shell/command.h"
#include "worktree/checkpoint_revert.h"
#include "worktree/studio_restore.h"
#include "worktree/worktree_diff.h"
#include "worktree/worktree_reclaim.h"
#include "worktree/worktree_registry.h"

namespace ravel {

void register_worktree_commands(CommandRegistry& r) {
    using namespace worktree;
    using Path = std::filesystem::path;
    add_command(r, "list_worktrees", CommandMode::Sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return list_worktrees(Path(project)); });
    add_command(r, "commit_stat", CommandMode::Sync, args(arg<std::string>("projectPath"), arg<std::string>("hash")),
                [](std::string const& project, std::string const& hash) { return commit_stat(Path(project), hash); });
    add_command(r, "commit_diff", CommandMode::Sync, args(arg<std::string>("projectPath"), arg<std::string>("hash")),
                [](std::string const& project, std::string const& hash) { return commit_diff(Path(project), hash); });
    add_command(r, "branch_diff", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("branch"),
                     arg<std::optional<std::string>>("baseBranch")),
                [](std::string const& project, std::string const& branch, std::optional<std::string> const& base) {
                    return branch_diff(Path(project), branch, base);
                });
    add_command(r, "worktree_diff", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("worktreePath")),
                [](std::string const& project, std::string const& checkout) {
                    return worktree_diff(Path(project), Path(checkout));
                });
    add_command(r, "revert_worktree_checkpoint", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("projectPath"),
                     arg<std::string>("worktreePath"), arg<std::string>("branch"), arg<std::string>("sha"),
                     arg<std::string>("expectedHead")),
                [](AppState& s, std::string const& session, std::string const& project, std::string const& checkout,
                   std::string const& branch, std::string const& sha, std::string const& expected_head) {
                    return revert_worktree_checkpoint_for_state(
                        s, CheckpointRevertRequest{session, project, checkout, branch, sha, expected_head});
                });
    add_command(r, "list_reclaimable_worktrees", CommandMode::Async,
                args(state<AppState>("state"), arg<std::optional<std::string>>("projectPath")),
                [](AppState& s, std::optional<std::string> const& project) {
                    return list_reclaimable_worktrees_inner(s, project);
                });
    add_command(r, "preview_worktree_reclaim", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("worktreePath")),
                [](AppState& s, std::string const& project, std::string const& checkout) {
                    return preview_worktree_reclaim_inner(s, project, checkout);
                });
    add_command(r, "reclaim_worktrees", CommandMode::Async,
                args(state<AppState>("state"), arg<std::vector<ReclaimRequest>>("requests")),
                [](AppState& s, std::vector<ReclaimRequest> const& requests) {
                    return reclaim_worktrees_inner(s, requests);
                });
    add_command(r, "studio_restore_turn", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("worktreePath"), arg<std::string>("targetSha")),
                [](AppState& s, std::string const& checkout, std::string const& target) {
                    return studio_restore_turn(s, checkout, target);
                });
}

}  // namespace ravel
