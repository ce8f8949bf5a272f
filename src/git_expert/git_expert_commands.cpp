/*
 * Connects command names to the git_expert functions that do the work. Each registration pairs a
 * list of argument descriptors with a lambda that receives the values in the same order, turns the
 * project string into a Path and passes the rest on. Commands that change something also take
 * AppState and build a write admission from it; listings, comparisons and the rebase, cherry-pick
 * and revert previews do without. A change usually needs two calls: a reading or preparing command
 * supplies a proof or preview, and the changing command takes it back as its expected value.
 */
#include "git_expert/git_expert_commands.h"

#include "app_state/app_state.h"
#include "git_expert/expert_snapshot.h"
#include "git_expert/force_push.h"
#include "git_expert/history.h"
#include "git_expert/network.h"
#include "git_expert/ref_comparison.h"
#include "git_expert/remotes.h"
#include "git_expert/sequencer.h"
#include "git_expert/stashes.h"
#include "git_expert/supervised_admission.h"
#include "git_expert/tags.h"
#include "shell/command.h"

namespace ravel {

// The quoted names of commands and arguments are what callers use, so renaming one breaks them
// without a compile error. supervised_admission is called inside the lambdas, so each invocation
// gets its own admission instead of one made at registration.
void register_git_expert_commands(CommandRegistry& r) {
    using namespace git_expert;
    // These two descriptors are shared by the registrations below. Where both are used, app_state
    // comes first, matching the AppState& that opens the lambda's parameters.
    auto const project = arg<std::string>("projectPath");
    auto const app_state = state<AppState>("state");

    // The probe parameter is left at its empty default, so no callback runs between the reads and
    // the closing scan.
    add_command(r, "get_git_expert_snapshot", CommandMode::Sync, args(project),
                [](std::string const& p) { return get_git_expert_snapshot(Path(p)); });

    add_command(r, "list_git_stashes", CommandMode::Sync, args(project),
                [](std::string const& p) { return list_git_stashes(Path(p)); });
    // The descriptor order has to follow the lambda's parameters, not the names:
    // "includeUntracked" arrives as untracked because both stand fourth.
    add_command(r, "create_git_stash", CommandMode::Sync,
                args(app_state, project, arg<std::string>("message"), arg<bool>("includeUntracked"),
                     arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& message, bool untracked,
                   GitStateProof const& proof) {
                    return create_git_stash(Path(p), message, untracked, proof, supervised_admission(s));
                });
    // The stash is chosen by object id, because positions shift: once stash@{0} is dropped, the
    // former stash@{1} takes its place. An id keeps meaning the same stash.
    add_command(r, "apply_git_stash", CommandMode::Sync,
                args(app_state, project, arg<std::string>("stashOid"), arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& oid, GitStateProof const& proof) {
                    return apply_git_stash(Path(p), oid, proof, supervised_admission(s));
                });
    // Apply, pop and drop have identical argument lists and lambda signatures. Only the function
    // called in the body tells them apart, so a mix-up would still compile.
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

    // Takes no AppState, as it only reports. The three commands after it expect a
    // GitSequencerProof, not the GitStateProof that the stash commands use.
    add_command(r, "get_git_sequencer_state", CommandMode::Sync, args(project),
                [](std::string const& p) { return sequencer_state_impl(Path(p)); });
    // Continue, skip and abort again share one signature, so the command name and the function
    // called must be kept in step by hand.
    add_command(r, "continue_git_sequence", CommandMode::Sync,
                args(app_state, project, arg<GitSequencerProof>("expectedProof")),
                [](AppState& s, std::string const& p, GitSequencerProof const& proof) {
                    return continue_git_sequence(Path(p), proof, supervised_admission(s));
                });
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

    // Base and head have the same type, so swapping them compiles and turns the comparison round.
    // The commit limit is handed on as received; no range is applied at this point.
    add_command(r, "compare_git_refs", CommandMode::Sync,
                args(project, arg<ExpertRefTarget>("base"), arg<ExpertRefTarget>("head"),
                     arg<std::uint32_t>("maxCommits")),
                [](std::string const& p, ExpertRefTarget const& base, ExpertRefTarget const& head, std::uint32_t max) {
                    return compare_git_refs(Path(p), base, head, max);
                });

    add_command(r, "list_git_tags", CommandMode::Sync, args(project),
                [](std::string const& p) { return list_git_tags(Path(p)); });
    // The kind and the optional annotation are separate arguments and are passed on unchanged, so
    // a missing annotation reaches create_git_tag as an empty optional.
    add_command(r, "create_git_tag", CommandMode::Sync,
                args(app_state, project, arg<std::string>("name"), arg<ExpertRefTarget>("target"),
                     arg<GitTagKind>("kind"), arg<std::optional<std::string>>("annotation"),
                     arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& name, ExpertRefTarget const& target,
                   GitTagKind kind, std::optional<std::string> const& annotation, GitStateProof const& proof) {
                    return create_git_tag(Path(p), name, target, kind, annotation, proof, supervised_admission(s));
                });
    // Expects the whole tag entry and not just a name, so the request says which tag the user saw.
    // A tag recreated under the same name could not be told apart by name alone.
    add_command(r, "delete_git_tag", CommandMode::Sync,
                args(app_state, project, arg<GitTagEntry>("expectedTag"), arg<GitStateProof>("expectedProof")),
                [](AppState& s, std::string const& p, GitTagEntry const& tag, GitStateProof const& proof) {
                    return delete_git_tag(Path(p), tag, proof, supervised_admission(s));
                });
    // Checked against a RemoteConfigProof, unlike creating and deleting a tag, because the result
    // also depends on where the named remote leads.
    add_command(r, "push_git_tag", CommandMode::Sync,
                args(app_state, project, arg<std::string>("remoteName"), arg<GitTagEntry>("expectedTag"),
                     arg<RemoteConfigProof>("expectedRemoteProof")),
                [](AppState& s, std::string const& p, std::string const& remote, GitTagEntry const& tag,
                   RemoteConfigProof const& proof) {
                    return push_git_tag(Path(p), remote, tag, proof, supervised_admission(s));
                });

    // The list carries the kind of proof that the remote commands below expect. prepare_force_push
    // calls the same function to compare its fresh proof with the expected one.
    add_command(r, "list_git_remotes", CommandMode::Sync, args(project),
                [](std::string const& p) { return remote_list_consistent(Path(p)); });
    // Name and fetch URL are both plain strings, so their order matters and the compiler won't
    // notice a swap. An omitted push URL stays an empty optional and is not replaced by the fetch
    // URL here.
    add_command(r, "add_git_remote", CommandMode::Sync,
                args(app_state, project, arg<std::string>("name"), arg<std::string>("fetchUrl"),
                     arg<std::optional<std::string>>("pushUrl"), arg<RemoteConfigProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& name, std::string const& fetch,
                   std::optional<std::string> const& push, RemoteConfigProof const& proof) {
                    return add_git_remote(Path(p), name, fetch, push, proof, supervised_admission(s));
                });
    // Mirrors the argument list of add_git_remote, so a change to one signature usually calls for
    // the same change in the other.
    add_command(r, "update_git_remote", CommandMode::Sync,
                args(app_state, project, arg<std::string>("name"), arg<std::string>("fetchUrl"),
                     arg<std::optional<std::string>>("pushUrl"), arg<RemoteConfigProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& name, std::string const& fetch,
                   std::optional<std::string> const& push, RemoteConfigProof const& proof) {
                    return update_git_remote(Path(p), name, fetch, push, proof, supervised_admission(s));
                });
    add_command(r, "remove_git_remote", CommandMode::Sync,
                args(app_state, project, arg<std::string>("name"), arg<RemoteConfigProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& name, RemoteConfigProof const& proof) {
                    return remove_git_remote(Path(p), name, proof, supervised_admission(s));
                });
    // Both branches are ExpertRefTarget values: the local one comes first, the remote one to
    // follow second. The type itself doesn't keep them apart.
    add_command(r, "set_git_upstream", CommandMode::Sync,
                args(app_state, project, arg<ExpertRefTarget>("localBranch"), arg<ExpertRefTarget>("remoteBranch"),
                     arg<RemoteConfigProof>("expectedProof")),
                [](AppState& s, std::string const& p, ExpertRefTarget const& local, ExpertRefTarget const& remote,
                   RemoteConfigProof const& proof) {
                    return set_git_upstream(Path(p), local, remote, proof, supervised_admission(s));
                });

    // The commit limit belongs to the preview alone. start_git_rebase takes no limit and no target
    // of its own, but the entire preview.
    add_command(r, "preview_git_rebase", CommandMode::Sync,
                args(project, arg<ExpertRefTarget>("onto"), arg<std::uint32_t>("maxCommits")),
                [](std::string const& p, ExpertRefTarget const& onto, std::uint32_t max) {
                    return preview_git_rebase(Path(p), onto, max);
                });
    add_command(r, "start_git_rebase", CommandMode::Sync,
                args(app_state, project, arg<GitRebasePreview>("expectedPreview")),
                [](AppState& s, std::string const& p, GitRebasePreview const& preview) {
                    return start_git_rebase(Path(p), preview, supervised_admission(s));
                });
    // Cherry-pick and revert share one preview function, and the enum value chosen here is the
    // only difference between the two preview commands. It must match the name under which the
    // command is registered.
    add_command(r, "preview_cherry_pick", CommandMode::Sync, args(project, arg<std::string>("commitOid")),
                [](std::string const& p, std::string const& oid) {
                    return preview_commit_history_operation(Path(p), oid, CommitHistoryOperation::CherryPick);
                });
    // Both execute commands accept a CommitHistoryPreview, so the argument type doesn't show
    // whether the preview was made for a cherry-pick or a revert.
    add_command(r, "execute_cherry_pick", CommandMode::Sync,
                args(app_state, project, arg<CommitHistoryPreview>("expectedPreview")),
                [](AppState& s, std::string const& p, CommitHistoryPreview const& preview) {
                    return execute_cherry_pick(Path(p), preview, supervised_admission(s));
                });

    add_command(r, "preview_revert_commit", CommandMode::Sync, args(project, arg<std::string>("commitOid")),
                [](std::string const& p, std::string const& oid) {
                    return preview_commit_history_operation(Path(p), oid, CommitHistoryOperation::Revert);
                });
    add_command(r, "execute_revert_commit", CommandMode::Sync,
                args(app_state, project, arg<CommitHistoryPreview>("expectedPreview")),
                [](AppState& s, std::string const& p, CommitHistoryPreview const& preview) {
                    return execute_revert_commit(Path(p), preview, supervised_admission(s));
                });

    // Needs an admission although nothing is pushed yet: the preparation takes the mutation lock
    // and its fetch moves the remote-tracking reference. The returned proof is what the next
    // command expects.
    add_command(r, "prepare_force_push", CommandMode::Sync,
                args(app_state, project, arg<std::string>("remoteName"), arg<ExpertRefTarget>("localBranch"),
                     arg<RemoteConfigProof>("expectedProof")),
                [](AppState& s, std::string const& p, std::string const& remote, ExpertRefTarget const& local,
                   RemoteConfigProof const& proof) {
                    return prepare_force_push(Path(p), remote, local, proof, supervised_admission(s));
                });
    // No clock is passed, so the age of the proof is measured with now_millis. A proof prepared at
    // 1000000 is usable up to and including 1120000; after that it has to be prepared again. The
    // typed text goes on untrimmed, since it is compared exactly.
    add_command(r, "force_push_with_lease", CommandMode::Sync,
                args(app_state, project, arg<ForcePushProof>("expectedProof"), arg<std::string>("typedConfirmation")),
                [](AppState& s, std::string const& p, ForcePushProof const& proof, std::string const& typed) {
                    return force_push_with_lease(Path(p), proof, typed, supervised_admission(s));
                });
}

}  // namespace ravel
