/*
 * Exposes closing, cleaning up, finalizing, deleting and discarding sessions as named commands,
 * and turns their results into JSON. Each registration pairs a list of named arguments with a
 * lambda that receives them in the same order and forwards to a session function. Apart from
 * close_session, every command first asks reject_orchestration_owned_session and returns its error
 * before any other work. The JSON writers stand ahead of the registrations because a template
 * specialization must be declared before the first use that would instantiate it.
 */
#include "session/session_close_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "language_services/language_service_manager.h"
#include "session/close_session.h"
#include "session/delete_sessions.h"
#include "session/finalize_checkout.h"
#include "session/orchestration_guard.h"
#include "session/preserved_checkout.h"
#include "session/session_cleanup.h"
#include "shell/command.h"
#include "terminal/terminal_pool.h"
#include "worktree/integration_capability_json.h"

namespace ravel::json {

// All four keys are present in every answer, with null for what is not set. A clean-up that
// stopped midway still arrives as an ordinary answer, so the reader has to look at "error" and not
// only at whether the command failed.
template <>
struct Writer<session::CloseSessionResult> {
    static Json write(session::CloseSessionResult const& r) {
        Json out = Json::object();
        out["processClosed"] = r.process_closed;
        out["sessionPersisted"] = r.session_persisted;
        // Both arms are built as Json so that the conditional has one type, and the optional is
        // read only when set. The text comes from close_sweep_json_text, not from the variant name
        // used in the clean-up's messages.
        out["worktreeSweep"] =
            r.worktree_sweep ? Json(std::string(session::close_sweep_json_text(*r.worktree_sweep))) : Json(nullptr);
        out["error"] = r.error ? Json(*r.error) : Json(nullptr);
        return out;
    }
};

// Has no error key: a failed finalize answers with the error text in place of this object.
template <>
struct Writer<session::FinalizeSessionWorktreeResult> {
    static Json write(session::FinalizeSessionWorktreeResult const& r) {
        Json out = Json::object();
        out["checkoutRemoved"] = r.checkout_removed;
        out["retainedForOtherOwner"] = r.retained_for_other_owner;
        return out;
    }
};

// Written only when the whole call succeeds; a batch refused by the ownership check answers with
// an error and no counts.
template <>
struct Writer<session::BulkSessionDeleteResult> {
    static Json write(session::BulkSessionDeleteResult const& r) {
        Json out = Json::object();
        out["deleted"] = r.deleted;
        out["skippedOpen"] = r.skipped_open;
        out["worktreesRemoved"] = r.worktrees_removed;
        out["worktreesKept"] = r.worktrees_kept;
        out["branchesDeleted"] = r.branches_deleted;
        out["branchesKeptUnmerged"] = r.branches_kept_unmerged;
        return out;
    }
};

}  // namespace ravel::json

namespace ravel {

// Argument order matters as much as the names. Many neighbours are plain strings, so swapping
// "expectedSourceTip" and "expectedBaseBranch" in one list but not in the lambda would still
// compile and put each value in the other's place.
void register_session_close_commands(CommandRegistry& registry) {
    add_command(
        registry, "close_session", CommandMode::Async,
        args(app_context("app"), state<AppState>("state"), state<TerminalPool>("terminalPool"),
             state<LanguageServiceManager>("languageServices"), arg<std::string>("sessionId"),
             arg<std::optional<bool>>("requireTerminalsStopped"), arg<std::optional<bool>>("requireWorktreeRemoved")),
        [](CommandContext const& app, AppState& state, TerminalPool& terminals, LanguageServiceManager& languages,
           std::string const& session_id, std::optional<bool> terminals_stopped, std::optional<bool> worktree_removed) {
            // An omitted flag counts as false: a call with only requireTerminalsStopped set to
            // true gives the options {true, false}. The options are filled by position, terminals
            // first.
            return session::close_session(
                app, state, terminals, languages, session_id,
                session::CloseSessionOptions{terminals_stopped.value_or(false), worktree_removed.value_or(false)});
        });

    add_command(
        registry, "reconcile_session_cleanup", CommandMode::Async,
        args(app_context("app"), state<AppState>("state"), state<TerminalPool>("terminalPool"),
             state<LanguageServiceManager>("languageServices"), arg<std::string>("sessionId"),
             arg<worktree::MergeIntegrationMutationCapability>("integrationCapability"),
             arg<std::string>("expectedProjectPath"), arg<std::string>("expectedWorktreePath"),
             arg<std::string>("expectedBranch"), arg<std::string>("expectedBaseTreeSha"),
             arg<std::string>("expectedSourceTip"), arg<std::string>("expectedBaseBranch")),
        [](CommandContext const& app, AppState& state, TerminalPool& terminals, LanguageServiceManager& languages,
           std::string const& session_id, worktree::MergeIntegrationMutationCapability const& capability,
           std::string const& project_path, std::string const& worktree_path, std::string const& branch,
           std::string const& base_tree_sha, std::string const& source_tip,
           std::string const& base_branch) -> std::expected<session::CloseSessionResult, std::string> {
            // Asked before the request is built, so a refused session reaches none of the
            // clean-up's claims or locks. The error is wrapped anew because the guard's result has
            // no value type while this command returns a result object.
            if (auto generic = session::reject_orchestration_owned_session(state, session_id, "reconciled"); !generic)
                return std::unexpected(generic.error());
            // Filled by position in the order SessionCleanupRequest declares its fields, seven of
            // them strings, so a reordered struct would shift values without a compile error. The
            // session id travels twice, here and inside the capability, and the clean-up refuses
            // if the two differ.
            session::SessionCleanupRequest request{capability, session_id,    project_path, worktree_path,
                                                   branch,     base_tree_sha, source_tip,   base_branch};
            // The language services come before the terminals here, the reverse of the lambda's
            // own parameters and of the close_session call.
            return session::reconcile_session_cleanup_with_process_proof(app, state, languages, terminals, request);
        });

    add_command(
        registry, "finalize_session_worktree_integration", CommandMode::Async,
        args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
             arg<std::string>("expectedBranch"), arg<std::string>("expectedSourceSha"),
             arg<std::string>("targetBranch"), arg<std::string>("expectedTargetSha")),
        [](CommandContext const& app, AppState& state, std::string const& session_id,
           std::string const& expected_branch, std::string const& source_sha, std::string const& target_branch,
           std::string const& target_sha) -> std::expected<session::FinalizeSessionWorktreeResult, std::string> {
            // The last argument words the refused action, and it differs between commands.
            if (auto generic = session::reject_orchestration_owned_session(state, session_id,
                                                                           "finalized through the generic Merge Queue");
                !generic)
                return std::unexpected(generic.error());
            // Passes on both commits the caller expects, source and target, along with the two
            // branch names. Only the pool is taken from the context.
            return session::finalize_session_worktree_integration_inner(app.pool, state, session_id, expected_branch,
                                                                        source_sha, target_branch, target_sha);
        });

    // Asks for no app context, since the delete function is called with the state and the id
    // alone.
    add_command(registry, "delete_persisted_session", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& session_id) -> std::expected<void, std::string> {
                    // The guard's result has the same type as the command's, so it can be returned
                    // as it is.
                    if (auto generic = session::reject_orchestration_owned_session(state, session_id, "deleted");
                        !generic)
                        return generic;
                    return session::delete_persisted_session_inner(state, session_id);
                });

    add_command(registry, "delete_persisted_sessions", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::vector<std::string>>("sessionIds")),
                [](CommandContext const& app, AppState& state, std::vector<std::string> const& session_ids)
                    -> std::expected<session::BulkSessionDeleteResult, std::string> {
                    // All ids are checked before the delete function is called, so one refused id
                    // stops the whole batch. With a, b and c where b is refused, a is not deleted
                    // although it passed, and c is not looked at. An empty list passes the loop
                    // and goes on to the delete function.
                    for (auto const& id : session_ids)
                        if (auto generic = session::reject_orchestration_owned_session(state, id, "deleted"); !generic)
                            return std::unexpected(generic.error());
                    return session::delete_persisted_sessions_inner(app.pool, state, session_ids);
                });

    // Takes an expected target commit but no target branch name, unlike the finalize command.
    add_command(registry, "discard_preserved_session_branch", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::string>("expectedBranch"), arg<std::string>("expectedSourceSha"),
                     arg<std::string>("expectedTargetSha")),
                [](CommandContext const& app, AppState& state, std::string const& session_id,
                   std::string const& expected_branch, std::string const& source_sha,
                   std::string const& target_sha) -> std::expected<void, std::string> {
                    if (auto generic = session::reject_orchestration_owned_session(
                            state, session_id, "discarded through the generic Merge Queue");
                        !generic)
                        return generic;
                    return session::discard_preserved_session_branch_inner(app.pool, state, session_id, expected_branch,
                                                                           source_sha, target_sha);
                });

    // Concerns uncommitted work, so the caller names just the branch and its source commit; no
    // target is involved.
    add_command(
        registry, "discard_preserved_session_uncommitted", CommandMode::Async,
        args(app_context("app"), state<AppState>("state"), arg<std::string>("sessionId"),
             arg<std::string>("expectedBranch"), arg<std::string>("expectedSourceSha")),
        [](CommandContext const& app, AppState& state, std::string const& session_id,
           std::string const& expected_branch, std::string const& source_sha) -> std::expected<void, std::string> {
            if (auto generic = session::reject_orchestration_owned_session(state, session_id,
                                                                           "discarded through the generic Merge Queue");
                !generic)
                return generic;
            return session::discard_preserved_session_uncommitted_inner(app.pool, state, session_id, expected_branch,
                                                                        source_sha);
        });
}

}  // namespace ravel
