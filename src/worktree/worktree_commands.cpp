/*
 * Puts five commands into the given registry, each a lambda without captures that turns its folder
 * strings into paths and hands back the called function's result, errors included. The handlers
 * check nothing themselves, so blank hashes, unknown revisions and git failures are dealt with in
 * the functions they call.
 */
#include "worktree/worktree_commands.h"

#include "shell/command.h"
#include "worktree/worktree_diff.h"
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
    // A call without baseBranch is valid: branch_diff then takes HEAD as the merge target, as it
    // does for a blank name.
    add_command(r, "branch_diff", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("branch"),
                     arg<std::optional<std::string>>("baseBranch")),
                [](std::string const& project, std::string const& branch, std::optional<std::string> const& base) {
                    return branch_diff(Path(project), branch, base);
                });
    // Both arguments are strings, so listing them in another order than the lambda's parameters
    // would still compile.
    add_command(r, "worktree_diff", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("worktreePath")),
                [](std::string const& project, std::string const& checkout) {
                    return worktree_diff(Path(project), Path(checkout));
                });
}

}  // namespace ravel
