#include "git_expert/git_expert_commands.h"

#include "app_state/app_state.h"
#include "git_expert/sequencer.h"
#include "git_expert/stashes.h"
#include "shell/command.h"
#include "worktree/integration_guard.h"

namespace ravel {

namespace {

using namespace git_expert;

// Every panel write asks the supervised-integration guard for its repository.
WriteAdmission supervised_admission(AppState& state) {
    return [db = state.db](std::string const& path) -> std::expected<void, std::string> {
        if (!db) return std::unexpected(std::string("Couldn't inspect supervised integration ownership: no database"));
        return worktree::reject_unsupervised_git_mutation(*db, path);
    };
}

}  // namespace

void register_git_expert_commands(CommandRegistry& r) {
    auto const project = arg<std::string>("projectPath");
    auto const app_state = state<AppState>("state");

    add_command(r, "list_git_stashes", CommandMode::Sync, args(project),
                [](std::string const& p) { return list_git_stashes(Path(p)); });
    add_command(r, "create_git_stash", CommandMode::Sync,
                args(app_state, project, arg<std::string>("message"), arg<bool>("includeUntracked"),
                     arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& message, bool untracked,
                   GitStateProof const& proof) {
                    return create_git_stash(Path(p), message, untracked, proof, supervised_admission(s));
                });
    add_command(r, "apply_git_stash", CommandMode::Sync,
                args(app_state, project, arg<std::string>("stashOid"), arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& oid, GitStateProof const& proof) {
                    return apply_git_stash(Path(p), oid, proof, supervised_admission(s));
                });
    add_command(r, "pop_git_stash", CommandMode::Sync,
                args(app_state, project, arg<std::string>("stashOid"), arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& oid, GitStateProof const& proof) {
                    return pop_git_stash(Path(p), oid, proof, supervised_admission(s));
                });
    add_command(r, "drop_git_stash", CommandMode::Sync,
                args(app_state, project, arg<std::string>("stashOid"), arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& oid, GitStateProof const& proof) {
                    return drop_git_stash(Path(p), oid, proof, supervised_admission(s));
                });

    add_command(r, "get_git_sequencer_state", CommandMode::Sync, args(project),
                [](std::string const& p) { return sequencer_state_impl(Path(p)); });
    add_command(r, "skip_git_sequence", CommandMode::Sync,
                args(app_state, project, arg<GitSequencerProof>("expectedProof")),
                [](AppState& s, std::string const& p, GitSequencerProof const& proof) {
                    return skip_git_sequence(Path(p), proof, supervised_admission(s));
                });
    add_command(r, "abort_git_sequence", CommandMode::Sync,
                args(app_state, project, arg<GitSequencerProof>("expectedProof")),
                [](AppState& s, std::string const& p, GitSequencerProof const& proof) {
                    return abort_git_sequence(Path(p), proof, supervised_admission(s));
                });
}

}  // namespace ravel
