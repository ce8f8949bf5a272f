/*
 * Connects command names to the session, storage and handover functions that do the work. A
 * registration pairs a list of argument descriptions with a lambda that receives the values in the
 * same order and forwards them. The commands that call the store directly first check that a
 * database exists and then reduce the store's error to its text. The later, asynchronous group
 * also hands on the task pool, and most of it takes the branch names and object ids the caller
 * expects to find. Nothing is read or changed while registering; that happens when a command is
 * invoked.
 */
#include "app/handover_commands.h"

#include <utility>

#include "app_state/app_state.h"
#include "handover/checkout_readers.h"
#include "handover/handover_artifact.h"
#include "handover/integration_commands.h"
#include "worktree/integration_capability_json.h"
#include "session/handover_runs.h"
#include "shell/command.h"
#include "storage/handover_store.h"
#include "storage/merge_handover_runs.h"

namespace ravel {

namespace {

// The store's answer as the front end sees it.
template <class T>
std::expected<T, std::string> handover_answer(Result<T> result) {
    // The front end gets the message text alone, so callers cannot branch on the kind of error.
    if (!result) return std::unexpected(result.error().message());
    // result is this function's own by-value parameter, so a large vector of records can be moved
    // out without emptying anything the caller still holds.
    return std::move(*result);
}

// Guards the *state.db in the store commands below, since dereferencing an empty pointer would be
// undefined behaviour. Success carries no value; a command that gets an error wraps the text again
// for its own result type and returns before touching the store.
std::expected<void, std::string> handover_database_ready(AppState const& state) {
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    return {};
}

}  // namespace

// The entries in args and the lambda's parameters are matched by position, while the quoted names
// are what the caller uses. Many neighbouring entries are plain strings, so swapping two of them
// on one side still compiles and would, for example, pass a branch where a commit is expected.
// Change both sides together.
void register_handover_commands(CommandRegistry& r) {
    auto const sync = CommandMode::Sync;
    using Optional = std::optional<std::string>;
    // No database check stands here, unlike in the commands that use state.db themselves: the
    // whole state goes to the session function, whose result is returned as it is.
    add_command(r, "reserve_handover_run", sync,
                args(state<AppState>("state"), arg<std::string>("runId"), arg<std::string>("sourceSessionId"),
                     arg<Optional>("targetSessionId"), arg<std::string>("sourceWorkspacePath"),
                     arg<Optional>("sourceBranch"), arg<std::string>("targetProvider"), arg<std::string>("phase")),
                [](AppState& state, std::string const& run_id, std::string const& source, Optional const& target,
                   std::string const& workspace, Optional const& branch, std::string const& provider,
                   std::string const& phase) {
                    // The reservation is filled by position. The {} leaves the field between
                    // workspace and branch at its default, as the command has no argument for it;
                    // without it, branch, provider and phase would each move one field forward.
                    return session::reserve_handover_run(
                        state, HandoverReservation{run_id, source, target, workspace, {}, branch, provider, phase});
                });
    // The target session is optional, so an update can be sent without one. phase and status are
    // forwarded as free text, with no check of their values here. The lambda spells out its return
    // type because its two returns differ: an unexpected text and a full expected value.
    add_command(r, "update_handover_run", sync,
                args(state<AppState>("state"), arg<std::string>("runId"), arg<Optional>("targetSessionId"),
                     arg<std::string>("phase"), arg<std::string>("status")),
                [](AppState& state, std::string const& run_id, Optional const& target, std::string const& phase,
                   std::string const& status) -> std::expected<HandoverRunRecord, std::string> {
                    if (auto ready = handover_database_ready(state); !ready) return std::unexpected(ready.error());
                    return handover_answer(update_handover_run(*state.db, run_id, target, phase, status));
                });
    // Takes the run id alone: the caller has no say here in phase or status, as it has in
    // update_handover_run. It is also the one asynchronous command among these first run commands.
    add_command(r, "complete_interactive_handover_run", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return session::complete_interactive_handover_run(state, run_id);
                });
    // The snapshot is an opaque string at this level; it is neither parsed nor checked before it
    // goes to the store.
    add_command(r, "save_handover_recovery_snapshot", sync,
                args(state<AppState>("state"), arg<std::string>("runId"), arg<std::string>("recoverySnapshot")),
                [](AppState& state, std::string const& run_id,
                   std::string const& snapshot) -> std::expected<HandoverRunRecord, std::string> {
                    if (auto ready = handover_database_ready(state); !ready) return std::unexpected(ready.error());
                    return handover_answer(save_handover_recovery_snapshot(*state.db, run_id, snapshot));
                });
    // A list without records is an ordinary success, whereas a missing database gives an error
    // text, so the front end can tell the two apart.
    add_command(r, "load_active_handover_runs", sync, args(state<AppState>("state")),
                [](AppState& state) -> std::expected<std::vector<HandoverRunRecord>, std::string> {
                    if (auto ready = handover_database_ready(state); !ready) return std::unexpected(ready.error());
                    return handover_answer(load_active_handover_runs(*state.db));
                });
    // Here the target session comes before the source, the reverse of reserve_handover_run. Both
    // are strings, so copying the order from there would record the lineage backwards without a
    // compile error. The source model may be absent; the provider may not.
    add_command(r, "save_handover_lineage", sync,
                args(state<AppState>("state"), arg<std::string>("targetSessionId"), arg<std::string>("sourceSessionId"),
                     arg<std::string>("sourceProvider"), arg<Optional>("sourceModel"),
                     arg<std::string>("checkpointContent")),
                [](AppState& state, std::string const& target, std::string const& source, std::string const& provider,
                   Optional const& model,
                   std::string const& checkpoint) -> std::expected<HandoverLineage, std::string> {
                    if (auto ready = handover_database_ready(state); !ready) return std::unexpected(ready.error());
                    return handover_answer(save_handover_lineage(*state.db, target, source, provider, model, checkpoint));
                });
    // The nested result has three outcomes: an error text, success with an empty optional, and
    // success with a lineage. An empty optional must not be treated as a failure.
    add_command(r, "load_handover_lineage", sync, args(state<AppState>("state"), arg<std::string>("targetSessionId")),
                [](AppState& state,
                   std::string const& target) -> std::expected<std::optional<HandoverLineage>, std::string> {
                    if (auto ready = handover_database_ready(state); !ready) return std::unexpected(ready.error());
                    return handover_answer(load_handover_lineage(*state.db, target));
                });
    // Has the same three outcomes as load_handover_lineage, but is looked up by run id and returns
    // the separate merge record, not a HandoverRunRecord.
    add_command(r, "load_merge_handover_run", sync, args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state,
                   std::string const& run_id) -> std::expected<std::optional<MergeHandoverRunRecord>, std::string> {
                    if (auto ready = handover_database_ready(state); !ready) return std::unexpected(ready.error());
                    return handover_answer(load_merge_handover_run(*state.db, run_id));
                });
    // Takes no AppState, so this lambda needs no database check. The artifact is named by commit
    // as well as by path, because a path alone would not say which committed version is meant.
    add_command(r, "read_handover_artifact", sync,
                args(arg<std::string>("projectPath"), arg<std::string>("artifactCommitSha"),
                     arg<std::string>("artifactRelativePath")),
                [](std::string const& project, std::string const& commit, std::string const& path) {
                    return handover::read_handover_artifact(project, commit, path);
                });
    // Four strings follow the worktree: the expected head, the required ancestor, then the
    // artifact's commit and path. The first three can all be commit ids, so a mix-up among them
    // would look plausible at the call.
    add_command(r, "verify_handover_target", sync,
                args(arg<std::string>("worktreePath"), arg<std::string>("expectedHead"),
                     arg<std::string>("requiredAncestor"), arg<std::string>("artifactCommitSha"),
                     arg<std::string>("artifactRelativePath")),
                [](std::string const& worktree, std::string const& head, std::string const& ancestor,
                   std::string const& commit, std::string const& path) {
                    return handover::verify_handover_target(worktree, head, ancestor, commit, path);
                });
    using Capability = std::optional<worktree::MergeIntegrationMutationCapability>;
    // From here to the end the commands are asynchronous and pass app.pool to the function they
    // call.
    auto const async = CommandMode::Async;
    using S = std::string;
    // The capability is optional, so a call without one still reaches merge_handover_guarded,
    // which receives the empty value unchanged. Each branch name comes with a commit because a
    // name can point elsewhere by the time the command runs, while a commit id fixes the state the
    // caller saw.
    add_command(r, "merge_handover_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("projectPath"), arg<S>("sourceBranch"), arg<S>("sourceTip"), arg<S>("expectedBaseBranch"),
                     arg<S>("expectedBaseHead")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& project,
                   S const& source_branch, S const& source_tip, S const& base_branch, S const& base_head) {
                    return handover::merge_handover_guarded(state, app.pool, capability, project, source_branch,
                                                            source_tip, base_branch, base_head);
                });
    // Takes the same arguments, under the same names, as merge_handover_guarded, so a caller can
    // repeat the values of an earlier merge request. Keep the two lists in step.
    add_command(r, "reconcile_handover_merge", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("projectPath"), arg<S>("sourceBranch"), arg<S>("sourceTip"), arg<S>("expectedBaseBranch"),
                     arg<S>("expectedBaseHead")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& project,
                   S const& source_branch, S const& source_tip, S const& base_branch, S const& base_head) {
                    return handover::reconcile_handover_merge(state, app.pool, capability, project, source_branch,
                                                              source_tip, base_branch, base_head);
                });
    // The source tip is called "expectedSourceTip" here, not "sourceTip" as in the merge commands,
    // and the base is given by name alone, without a head. A caller cannot reuse the merge
    // arguments unchanged.
    add_command(r, "delete_integrated_branch_guarded", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("projectPath"), arg<S>("sourceBranch"), arg<S>("expectedSourceTip"), arg<S>("baseBranch")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& project,
                   S const& source_branch, S const& tip, S const& base_branch) {
                    return handover::delete_integrated_branch_guarded(state, app.pool, capability, project,
                                                                      source_branch, tip, base_branch);
                });
    // Asks for the same project, branch, tip and base as the deletion above, but takes no
    // capability.
    add_command(r, "verify_branch_integration", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("projectPath"), arg<S>("sourceBranch"),
                     arg<S>("expectedSourceTip"), arg<S>("baseBranch")),
                [](CommandContext const& app, AppState& state, S const& project, S const& source_branch, S const& tip,
                   S const& base_branch) {
                    return handover::verify_branch_integration(state, app.pool, project, source_branch, tip,
                                                               base_branch);
                });
    // The three ids describe different layers: the last commit, the staged content and the working
    // files. Staging an edit changes the index tree but leaves the head as it was, so the head
    // alone would not reveal it.
    add_command(r, "commit_handover_checkpoint", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("worktreePath"), arg<S>("expectedBranch"), arg<S>("expectedHeadSha"),
                     arg<S>("expectedIndexTreeSha"), arg<S>("expectedWorktreeTreeSha"), arg<S>("message")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& worktree,
                   S const& branch, S const& head, S const& index_tree, S const& worktree_tree, S const& message) {
                    return handover::commit_handover_checkpoint(state, app.pool, capability, worktree, branch, head,
                                                                index_tree, worktree_tree, message);
                });
    // Unlike the checkpoint, this takes neither a capability nor an index tree, and its last
    // argument is the artifact's markdown, not a commit message.
    add_command(r, "commit_handover_artifact", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("worktreePath"), arg<S>("expectedBranch"),
                     arg<S>("expectedHeadSha"), arg<S>("expectedWorktreeTreeSha"), arg<S>("markdown")),
                [](CommandContext const& app, AppState& state, S const& worktree, S const& branch, S const& head,
                   S const& tree, S const& markdown) {
                    return handover::commit_handover_artifact(state, app.pool, worktree, branch, head, tree, markdown);
                });
    // Takes no capability, in contrast to the preparing and finalizing commands that follow.
    add_command(r, "get_merge_resolution_state", async,
                args(app_context("app"), state<AppState>("state"), arg<S>("worktreePath"),
                     arg<S>("expectedSourceBranch"), arg<S>("expectedSourceHead"), arg<S>("baseBranch"),
                     arg<S>("expectedBaseHead")),
                [](CommandContext const& app, AppState& state, S const& worktree, S const& source_branch,
                   S const& source_head, S const& base_branch, S const& base_head) {
                    // The braces gather four strings into one argument by position: source branch,
                    // source head, base branch, base head. The three commands below build the same
                    // group, so a change in its field order has to be made in all four.
                    return handover::get_merge_resolution_state(
                        state, app.pool, worktree, {source_branch, source_head, base_branch, base_head});
                });
    // Names the same worktree, branches and heads as get_merge_resolution_state, so the values
    // used for a query also serve here, with the capability added.
    add_command(r, "prepare_merge_resolution", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("worktreePath"), arg<S>("expectedSourceBranch"), arg<S>("expectedSourceHead"),
                     arg<S>("baseBranch"), arg<S>("expectedBaseHead")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& worktree,
                   S const& source_branch, S const& source_head, S const& base_branch, S const& base_head) {
                    return handover::prepare_merge_resolution(state, app.pool, capability, worktree,
                                                              {source_branch, source_head, base_branch, base_head});
                });
    // The tree id names the resolved content itself. The two heads cannot do that, since they stay
    // the same while files are edited during a resolution.
    add_command(r, "finalize_merge_resolution", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("worktreePath"), arg<S>("expectedSourceBranch"), arg<S>("expectedSourceHead"),
                     arg<S>("baseBranch"), arg<S>("expectedBaseHead"), arg<S>("expectedResolutionTreeSha"),
                     arg<S>("message")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& worktree,
                   S const& source_branch, S const& source_head, S const& base_branch, S const& base_head,
                   S const& tree, S const& message) {
                    return handover::finalize_merge_resolution(state, app.pool, capability, worktree,
                                                               {source_branch, source_head, base_branch, base_head},
                                                               tree, message);
                });
    // The argument list equals that of finalize_merge_resolution, so nothing in the values shows
    // which of the two was meant; the command name alone decides.
    add_command(r, "finalize_source_repair", async,
                args(app_context("app"), state<AppState>("state"), arg<Capability>("integrationCapability"),
                     arg<S>("worktreePath"), arg<S>("expectedSourceBranch"), arg<S>("expectedSourceHead"),
                     arg<S>("baseBranch"), arg<S>("expectedBaseHead"), arg<S>("expectedResolutionTreeSha"),
                     arg<S>("message")),
                [](CommandContext const& app, AppState& state, Capability const& capability, S const& worktree,
                   S const& source_branch, S const& source_head, S const& base_branch, S const& base_head,
                   S const& tree, S const& message) {
                    return handover::finalize_source_repair(state, app.pool, capability, worktree,
                                                            {source_branch, source_head, base_branch, base_head},
                                                            tree, message);
                });
    // Needs neither AppState nor a capability: the project path and the pool are enough.
    add_command(r, "get_handover_checkout_identity", async, args(app_context("app"), arg<S>("projectPath")),
                [](CommandContext const& app, S const& project) {
                    return handover::get_handover_checkout_identity(app.pool, project);
                });
}

}  // namespace ravel
