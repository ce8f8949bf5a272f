/*
 * Registers the git writes, their previews and the Activity journal as commands that are called by
 * name. Each registration binds a list of arguments to a handler's parameters, and the handler
 * passes them on to the function that does the work. Writes to an existing checkout go through
 * run_guarded_git_write, which receives the texts for that write and a task holding the git work;
 * previews, repository init and the journal's record and list calls are made directly. The two
 * commit commands also pass their outcome through note_commit.
 */
#include "git_write/git_write_commands.h"

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/repository_check.h"
#include "git_write/branch_creation.h"
#include "git_write/branch_deletion.h"
#include "git_write/branch_switch.h"
#include "git_write/commit.h"
#include "git_write/commit_message.h"
#include "git_write/git_activity.h"
#include "git_write/guarded_frame.h"
#include "git_write/merge.h"
#include "git_write/remote_sync.h"
#include "git_write/repository_init.h"
#include "git_write/selected_commit.h"
#include "git_write/undo.h"
#include "settings/worktree_roots.h"
#include "shell/command.h"
#include "worktree/worktree_roots.h"

namespace ravel {

namespace {

using git_write::GitWriteOutcome;
using git_write::GuardedWriteTexts;
using Path = std::filesystem::path;

// The sets below give, in order, a short name of the write, the text for a checkout that could not
// be locked and the text for a task that ended without a result. All three are plain strings, so
// swapped texts would still compile.
constexpr GuardedWriteTexts kCommit{"this commit",
                                    "Couldn't lock the checkout for this commit. Nothing was committed or merged.",
                                    "The commit task stopped before returning a result. Nothing was merged."};
// A stopped task may already have committed, so the last text of both commit sets vouches only for
// the merge.
constexpr GuardedWriteTexts kCommitSelected{
    "this selected commit", "Couldn't lock the checkout for this selected commit. Nothing was committed or merged.",
    "The selected commit task stopped before it returned a result. Nothing was merged."};
constexpr GuardedWriteTexts kAmend{"this commit message rewrite",
                                   "Couldn't lock the checkout to rewrite the commit message.",
                                   "The commit-message rewrite task stopped before returning a result."};
// Here too only the lock text promises that nothing was changed: once the task has started, that
// can no longer be said.
constexpr GuardedWriteTexts kSwitch{"branch switch",
                                    "Couldn't lock the checkout for branch switching. Nothing was changed.",
                                    "The branch-switch task stopped before returning a result."};
constexpr GuardedWriteTexts kPush{"Git push",
                                  "Couldn't lock the checkout before backing it up online. Nothing was sent.",
                                  "The push task stopped before returning a result."};
constexpr GuardedWriteTexts kPull{"Git pull",
                                  "Couldn't lock the checkout before getting online changes. Nothing was changed.",
                                  "The pull task stopped before returning a result."};
constexpr GuardedWriteTexts kPublish{"branch publication",
                                     "Couldn't lock the checkout before publishing. Nothing was sent.",
                                     "The branch-publication task stopped before returning a result."};
constexpr GuardedWriteTexts kCreateBranch{"branch creation",
                                          "Couldn't lock the checkout for branch creation. Nothing was changed.",
                                          "The branch-creation task stopped before returning a result."};
constexpr GuardedWriteTexts kDeleteBranch{"branch deletion",
                                          "Couldn't lock the checkout for branch deletion. Nothing was changed.",
                                          "The branch-deletion task stopped before returning a result."};
constexpr GuardedWriteTexts kMerge{"ordinary branch merge",
                                   "Couldn't lock the checkout for this merge. Nothing was changed.",
                                   "The branch-merge task stopped before returning a result."};
constexpr GuardedWriteTexts kUndo{"Git undo", "Couldn't lock the checkout for undo. Nothing was changed.",
                                  "The undo task stopped before returning a result."};
constexpr GuardedWriteTexts kRecover{"", "Couldn't safely reserve this repository for recovery.",
                                     "Couldn't finish this recovery operation."};

// A successful commit is news for project context; its outcome changes nothing.
GitWriteOutcome note_commit(AppState& state, std::string const& project, GitWriteOutcome outcome) {
    // Only a successful outcome is reported, and only if a manager exists; the outcome goes back
    // to the caller untouched either way.
    if (outcome && state.project_context_manager)
        state.project_context_manager->note_repository_event(RepositoryEventKind::Commit, project);
    return outcome;
}

}  // namespace

void register_git_write_commands(CommandRegistry& r) {
    using namespace git_write;
    // Async goes with the commands that use run_guarded_git_write, Sync with those that call their
    // function directly. A new command that needs the guarded frame belongs to the first group.
    auto const async = CommandMode::Async;
    auto const sync = CommandMode::Sync;

    // The args list and the handler's parameters match by position, here and in the commands
    // below. A change of order has to be made in both places; neighbouring strings such as project
    // and message would otherwise swap without a compile error.
    add_command(r, "git_commit", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("message")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& message) {
                    // The [=] capture copies project and message into the task, so it does not
                    // depend on the handler's references. note_commit gets the outcome after the
                    // guarded call has returned.
                    return note_commit(s, project, run_guarded_git_write(s, app.pool, project, kCommit, [=] {
                                           return git_commit_blocking(project, message);
                                       }));
                });
    add_command(r, "git_commit_selected", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("message"), arg<std::vector<std::string>>("selectedPaths"),
                     arg<std::optional<std::vector<git::WorktreeSourceChange>>>("reviewedChanges"),
                     arg<std::optional<std::string>>("expectedSourceSnapshotSha"),
                     arg<std::optional<std::string>>("expectedSourceHeadSha")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& message,
                   std::vector<std::string> const& paths,
                   std::optional<std::vector<git::WorktreeSourceChange>> const& reviewed,
                   std::optional<std::string> const& snapshot, std::optional<std::string> const& head) {
                    // Filled by position: message, paths, reviewed changes, snapshot, head.
                    // Snapshot and head have the same type, so swapping them would compile and
                    // fill the wrong fields.
                    SelectedCommitRequest req{message, paths, reviewed, snapshot, head};
                    return note_commit(s, project, run_guarded_git_write(s, app.pool, project, kCommitSelected, [=] {
                                           return git_commit_selected_blocking_reviewed(project, req);
                                       }));
                });
    // The expected id comes before the message, here and in amend_commit_message_blocking, and
    // both are strings. The outcome does not pass through note_commit, so a rewritten message
    // reports no Commit event here.
    add_command(r, "amend_commit_message", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("expectedHeadSha"), arg<std::string>("message")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& expected,
                   std::string const& message) {
                    return run_guarded_git_write(s, app.pool, project, kAmend, [=] {
                        return amend_commit_message_blocking(project, expected, message);
                    });
                });
    // Uses neither the app state nor the guarded frame: the path goes straight to
    // git_init_repository as it was sent, untrimmed.
    add_command(r, "git_init_repository", sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return git_init_repository(project); });
    // targetIsRemote has three states, and an absent value reaches the preview as absent, not as
    // false.
    add_command(r, "switch_branch_preview", sync,
                args(arg<std::string>("projectPath"), arg<std::string>("name"),
                     arg<std::optional<bool>>("targetIsRemote")),
                [](std::string const& project, std::string const& name, std::optional<bool> remote) {
                    // The preview's result passes through naming_refused_repository together with
                    // the project path. The deletion and merge previews do the same; the push
                    // preview is returned as it comes.
                    return git::naming_refused_repository(project, switch_branch_preview(project, name, remote));
                });
    // The four expected ids are optional and go on unchecked, so a comparison with the checkout is
    // left to switch_branch, inside the guarded task.
    add_command(r, "switch_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("name"), arg<std::optional<bool>>("targetIsRemote"),
                     arg<std::optional<std::string>>("expectedTargetSha"),
                     arg<std::optional<std::string>>("expectedSourceHeadSha"),
                     arg<std::optional<std::string>>("expectedSourceIndexTreeSha"),
                     arg<std::optional<std::string>>("expectedSourceWorkingTreeSha"),
                     arg<std::optional<SwitchStrategy>>("strategy"), arg<std::optional<std::string>>("commitMessage")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& name,
                   std::optional<bool> remote, std::optional<std::string> const& target,
                   std::optional<std::string> const& head, std::optional<std::string> const& index,
                   std::optional<std::string> const& tree, std::optional<SwitchStrategy> strategy,
                   std::optional<std::string> const& message) {
                    // Filled by position, with four optional strings in a row: target, source
                    // head, index tree, working tree. They must keep this order; a slip would
                    // compile and put an id in the wrong field.
                    SwitchRequest req{name, remote, target, head, index, tree, strategy, message};
                    return run_guarded_git_write(s, app.pool, project, kSwitch,
                                                 [=] { return switch_branch(project, req); });
                });
    add_command(r, "git_push_preview", sync, args(arg<std::string>("projectPath")),
                [](std::string const& project) { return git_push_preview(project); });
    // Takes only the project path: no expected commit is handed over, so git_push has to work from
    // the state it finds when it runs. Pull and publication below have the same shape.
    add_command(r, "git_push_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath")),
                [](CommandContext const& app, AppState& s, std::string const& project) {
                    return run_guarded_git_write(s, app.pool, project, kPush, [=] { return git_push(project); });
                });
    add_command(r, "git_pull_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath")),
                [](CommandContext const& app, AppState& s, std::string const& project) {
                    return run_guarded_git_write(s, app.pool, project, kPull, [=] { return git_pull(project); });
                });
    add_command(r, "publish_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath")),
                [](CommandContext const& app, AppState& s, std::string const& project) {
                    return run_guarded_git_write(s, app.pool, project, kPublish,
                                                 [=] { return publish_branch(project); });
                });
    // checkout is a plain bool with no absent state, while fromRef, fromRefIsRemote and
    // expectedStartSha can be absent; create_branch gets those absences unchanged.
    add_command(r, "create_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("name"), arg<std::optional<std::string>>("fromRef"), arg<bool>("checkout"),
                     arg<std::optional<bool>>("fromRefIsRemote"), arg<std::optional<std::string>>("expectedStartSha")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& name,
                   std::optional<std::string> const& from, bool checkout, std::optional<bool> remote,
                   std::optional<std::string> const& expected) {
                    CreateBranchRequest req{name, from, checkout, remote, expected};
                    return run_guarded_git_write(s, app.pool, project, kCreateBranch,
                                                 [=] { return create_branch(project, req); });
                });
    add_command(r, "delete_branch_preview", sync, args(arg<std::string>("projectPath"), arg<std::string>("name")),
                [](std::string const& project, std::string const& name) {
                    return git::naming_refused_repository(project, delete_branch_preview(project, name));
                });
    // force is passed on as sent, with no check here. expectedTip and expectedTarget are both
    // optional strings and must reach delete_branch in that order.
    add_command(r, "delete_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("name"), arg<bool>("force"), arg<std::optional<std::string>>("expectedTip"),
                     arg<std::optional<std::string>>("expectedTarget")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& name,
                   bool force, std::optional<std::string> const& tip, std::optional<std::string> const& target) {
                    return run_guarded_git_write(s, app.pool, project, kDeleteBranch,
                                                 [=] { return delete_branch(project, name, force, tip, target); });
                });
    add_command(r, "merge_branch_preview", sync, args(arg<std::string>("projectPath"), arg<std::string>("source")),
                [](std::string const& project, std::string const& source) {
                    return git::naming_refused_repository(project, merge_branch_preview(project, source));
                });
    add_command(r, "merge_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("source"), arg<std::optional<std::string>>("expectedTarget"),
                     arg<std::optional<std::string>>("expectedSourceSha"),
                     arg<std::optional<std::string>>("expectedTargetSha"), arg<std::optional<std::string>>("message")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& source,
                   std::optional<std::string> const& target, std::optional<std::string> const& source_sha,
                   std::optional<std::string> const& target_sha, std::optional<std::string> const& message) {
                    // target, source_sha, target_sha and message are four optional strings in a
                    // row, so only their order keeps them apart.
                    MergeRequest req{source, target, source_sha, target_sha, message};
                    // The one write here that hands the frame a second callable: a check against
                    // the database, kept apart from the merge task. The check captures by
                    // reference, so it may run only while this handler is still active; the merge
                    // task owns copies of project and req.
                    return run_guarded_git_write(
                        s, app.pool, project, kMerge, [=] { return merge_branch(project, req); },
                        [&] {
                            return reject_session_owned_branch_merge(*s.db, supervised_git_integration_enabled(),
                                                                     project, source);
                        });
                });
    // The token arrives from the caller and not from a journal entry. There is therefore no claim
    // as in recover_git_operation_impl, and undo_git_op is given no database in which to mark an
    // entry.
    add_command(r, "undo_git_op_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<git::UndoToken>("token")),
                [](CommandContext const& app, AppState& s, std::string const& project, git::UndoToken const& token) {
                    return run_guarded_git_write(s, app.pool, project, kUndo,
                                                 [=] { return undo_git_op(project, token); });
                });
    // Stores what the caller reports and runs no git write itself. record_git_operation takes its
    // input by value, so the const reference is copied before the texts are trimmed.
    add_command(r, "record_git_operation", sync,
                args(state<AppState>("state"), arg<RecordGitOperationInput>("input")),
                [](AppState& s, RecordGitOperationInput const& input) { return record_git_operation(*s.db, input); });
    // The limit goes on as sent, since list_git_operations sets the default and the bounds.
    add_command(r, "list_git_operations", sync,
                args(state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::optional<std::uint64_t>>("limit")),
                [](AppState& s, std::string const& project, std::optional<std::uint64_t> limit) {
                    return list_git_operations(*s.db, project, limit);
                });
    add_command(r, "recover_git_operation", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("recordId")),
                [](CommandContext const& app, AppState& s, std::string const& project, std::string const& id) {
                    // Trimmed here because recover_git_operation_impl looks the entry up with both
                    // values as given, while entries are stored with a trimmed project path: "
                    // /work/app " could miss the entry stored under "/work/app". The guarded frame
                    // gets the same trimmed path.
                    std::string const path(trim(project));
                    std::string const record(trim(id));
                    Database& db = *s.db;
                    // Only the database is captured by reference, so it has to outlive the task;
                    // path and record are copied.
                    return run_guarded_git_write(s, app.pool, path, kRecover,
                                                 [&db, path, record] { return recover_git_operation_impl(db, path, record); });
                });
}

}  // namespace ravel
