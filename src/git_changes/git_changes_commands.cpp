/*
 * Binds the command names the panel sends to the functions that do the work. Each handler turns
 * the project path into a Path, forwards its arguments and returns the result as it stands, so
 * checks and error texts belong to the called functions. Commands that change the index or discard
 * a file carry the state the user reviewed, as a proof or as the commit's expected ids, so that
 * the work can be refused when the repository has moved on. The diff, hunk and change-list
 * commands also borrow the shell's kept readings.
 */
#include "git_changes/git_changes_commands.h"

#include "git/kept_readings.h"
#include "git_changes/change_diff.h"
#include "git_changes/commit_staged.h"
#include "git_changes/discard.h"
#include "git_changes/hunk_staging.h"
#include "git_changes/path_staging.h"
#include "shell/command.h"

namespace ravel {

// In each command the handler's parameters stand in the order of args. Several neighbours share
// the type std::string, path and hunkId for example, so swapping two of them in one place would
// still compile and send the wrong value.
void register_git_changes_commands(CommandRegistry& r) {
    using namespace git_changes;
    using Paths = std::vector<std::string>;

    add_command(r, "get_git_changes", CommandMode::Sync, args(app("app"), arg<std::string>("projectPath")),
                [](Shell& shell, std::string const& project) {
                    // The handler passes a plain pointer to the readings; the shell's state keeps
                    // owning them. app("app") is what supplies the Shell here, and commands
                    // without it have no access to that state.
                    return get_git_changes(Path(project), shell.state<KeptReadings>().get());
                });

    // The path list and the proof travel together: the paths say what to stage, the proof says
    // which state of the repository they were chosen from.
    add_command(r, "stage_git_paths", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<Paths>("paths"), arg<GitStateProof>("expectedProof")),
                [](std::string const& project, Paths const& paths, GitStateProof const& proof) {
                    return stage_git_paths(Path(project), paths, proof);
                });
    add_command(r, "unstage_git_paths", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<Paths>("paths"), arg<GitStateProof>("expectedProof")),
                [](std::string const& project, Paths const& paths, GitStateProof const& proof) {
                    return unstage_git_paths(Path(project), paths, proof);
                });
    // No path list is sent, so the proof alone ties "all" to the set of changes the user was
    // looking at.
    add_command(r, "stage_all_git_changes", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<GitStateProof>("expectedProof")),
                [](std::string const& project, GitStateProof const& proof) {
                    return stage_all_git_changes(Path(project), proof);
                });
    add_command(r, "unstage_all_git_changes", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<GitStateProof>("expectedProof")),
                [](std::string const& project, GitStateProof const& proof) {
                    return unstage_all_git_changes(Path(project), proof);
                });

    // The preview takes no proof, while the discard below requires one.
    add_command(r, "discard_git_path_preview", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("path")),
                [](std::string const& project, std::string const& path) {
                    return discard_git_path_preview(Path(project), path);
                });
    // Besides the proof, the discard takes the user's confirmation for deleting an untracked file
    // and, optionally, the identity of the target. The identity is an optional because a caller
    // may have none to send; it is forwarded either way and judged by discard_git_path.
    add_command(r, "discard_git_path", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("path"), arg<bool>("confirmedUntrackedDelete"),
                     arg<GitStateProof>("expectedProof"),
                     arg<std::optional<DiscardTargetIdentity>>("expectedTargetIdentity")),
                [](std::string const& project, std::string const& path, bool confirmed, GitStateProof const& proof,
                   std::optional<DiscardTargetIdentity> const& identity) {
                    return discard_git_path(Path(project), path, confirmed, proof, identity);
                });

    // The area is needed beside the path because one file can have staged and unstaged changes at
    // once, each with a diff of its own.
    add_command(r, "get_git_change_diff", CommandMode::Sync,
                args(app("app"), arg<std::string>("projectPath"), arg<std::string>("path"), arg<GitChangeArea>("area")),
                [](Shell& shell, std::string const& project, std::string const& path, GitChangeArea area) {
                    return get_git_change_diff(Path(project), path, area, shell.state<KeptReadings>().get());
                });
    // hunkId must be 64 hex digits and match exactly one hunk of the diff as it is read again;
    // mutate_git_hunk checks both. The kept readings serve as the starting point of its first look
    // and receive its last verified one.
    add_command(r, "stage_git_hunk", CommandMode::Sync,
                args(app("app"), arg<std::string>("projectPath"), arg<std::string>("path"), arg<std::string>("hunkId"),
                     arg<GitStateProof>("expectedProof")),
                [](Shell& shell, std::string const& project, std::string const& path, std::string const& id,
                   GitStateProof const& proof) {
                    return stage_git_hunk(Path(project), path, id, proof, shell.state<KeptReadings>().get());
                });
    // Runs the same steps as staging with the direction turned round, so the id has to come from
    // the staged diff, not the unstaged one.
    add_command(r, "unstage_git_hunk", CommandMode::Sync,
                args(app("app"), arg<std::string>("projectPath"), arg<std::string>("path"), arg<std::string>("hunkId"),
                     arg<GitStateProof>("expectedProof")),
                [](Shell& shell, std::string const& project, std::string const& path, std::string const& id,
                   GitStateProof const& proof) {
                    return unstage_git_hunk(Path(project), path, id, proof, shell.state<KeptReadings>().get());
                });

    // The commit is tied to a HEAD and an index tree in place of a whole proof, so the working
    // tree is not among the expected values sent. The expected HEAD is optional, as a branch
    // without commits has none, while the index tree must be given.
    add_command(r, "commit_staged", CommandMode::Sync,
                args(arg<std::string>("projectPath"), arg<std::string>("message"), arg<bool>("amend"),
                     arg<std::optional<std::string>>("expectedHeadSha"), arg<std::string>("expectedIndexTreeSha")),
                [](std::string const& project, std::string const& message, bool amend,
                   std::optional<std::string> const& head, std::string const& tree) {
                    return commit_staged(Path(project), message, amend, head, tree);
                });
}

}  // namespace ravel
