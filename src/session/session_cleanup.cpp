/*
 * Works through one clean-up as a straight sequence in which a failed step ends the run. The
 * session claim, the worktree lifecycle guard and the terminal shutdown are taken first, then the
 * identity, integration and ownership checks run, and the agent handle is taken only once they
 * pass. The stored row is closed after the processes are proven absent, the worktree goes after
 * that, and the live entry last. A run that finds the row already closed skips the write, so a
 * repeated request can carry on after a late failure.
 */
#include "session/session_cleanup.h"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "handover/branch_integration.h"
#include "language_services/language_service_manager.h"
#include "process/absence_proofs.h"
#include "project_tools/build_shutdown.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/checkout_identity.h"
#include "session/cleanup_worktree.h"
#include "session/create_session.h"
#include "session/hidden_writers.h"
#include "session/runtime_state.h"
#include "session/session_lifecycle.h"
#include "shell/command_registry.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "terminal/terminal_pool.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace {

using Sweep = CloseSessionWorktreeSweep;

// Starts with the full stop because it is appended straight to an error text. It serves refusals
// made once teardown has begun, when processes may already be gone but this function has written
// neither row nor checkout.
constexpr std::string_view kRetained = ". The durable session status and checkout were retained for attention.";

// Text of whitespace alone counts as missing.
bool present_text(std::string_view value) { return !trim(value).empty(); }

// Equality alone is not enough: a row with an empty branch would equal a request with an empty
// branch, so each expected value must also hold text. The check runs twice, before teardown and
// again on the row that is to count as closed.
bool cleanup_identity_matches(PersistedSession const& row, SessionCleanupRequest const& r) {
    return row.id == r.session_id && row.isolation == "worktree" && row.project_path == r.expected_project_path &&
           row.worktree_path == r.expected_worktree_path && row.branch == r.expected_branch &&
           row.base_tree_sha == r.expected_base_tree_sha && present_text(r.expected_project_path) &&
           present_text(r.expected_worktree_path) && present_text(r.expected_branch) &&
           present_text(r.expected_base_tree_sha);
}

// Moves the match out of the vector, which is why the parameter is not const; the element left
// behind must not be read again.
std::optional<PersistedSession> stored_row(std::vector<PersistedSession>& rows, std::string const& id) {
    for (auto& row : rows)
        if (row.id == id) return std::move(row);
    return std::nullopt;
}

// A refusal that kept the durable status and the checkout as they were.
CloseSessionResult retained(bool row_closed, std::string message) {
    // The process flag stays false even if the agent was already stopped, because absence of the
    // whole process set has not been proven at these stops.
    return CloseSessionResult::cleanup_failure(false, row_closed, std::nullopt, std::move(message));
}

}  // namespace

// The flags in a failure tell how far the run got. A row already closed whose terminals can't be
// closed gives processClosed false, sessionPersisted true and no sweep; a worktree that is kept at
// the end gives true, true and its sweep value.
std::expected<CloseSessionResult, std::string> reconcile_session_cleanup_with_process_proof(
    CommandContext const& app, AppState& state, LanguageServiceManager& languages, TerminalPool& terminals,
    SessionCleanupRequest const& r) {
    std::string const& id = r.session_id;
    // Not read again after the check, but it has to stay in scope so that the claim covers every
    // step up to the return.
    auto claim = claim_session_lifecycle(state, id);
    if (!claim) return std::unexpected(claim.error());
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());
    // Held in an optional so that the success path can release it at a chosen point; an early
    // return releases it at scope exit.
    std::optional<worktree::WorktreeLifecycleGuard> lifecycle_guard(std::move(*lifecycle));
    std::optional<SessionTerminalShutdown> shutdown(terminals.begin_session_shutdown(id));

    // The exact identity: stored row, receipt, live session, integration.
    auto rows = list_sessions(*state.db);
    if (!rows)
        return std::unexpected(fmt::format("Couldn't load the durable cleanup identity: {}", rows.error().message()));
    std::optional<PersistedSession> row = stored_row(*rows, id);
    if (!row)
        return CloseSessionResult::cleanup_failure(
            false, false, std::nullopt, "The durable source session no longer exists; cleanup was not inferred.");
    if (!cleanup_identity_matches(*row, r))
        return CloseSessionResult::cleanup_failure(
            false, false, std::nullopt, "The persisted source identity does not exactly match this cleanup receipt.");
    // Read only after the identity matched, so earlier failures report false whatever the status.
    // It is not updated after the close below, where the returns pass literal values instead.
    bool const row_closed = row->status == "closed";
    auto receipt = worktree::assert_merge_integration_mutation_owner(*state.db, r.capability);
    if (!receipt)
        return retained(row_closed,
                        fmt::format("The cleanup receipt no longer owns this session/worktree: {}", receipt.error()));
    // The capability comes from the caller and the receipt from the database. Both are compared
    // with the request, so a valid receipt for one session can't authorise the clean-up of
    // another, nor can one that has not reached the "cleanup" phase.
    bool const at_boundary = r.capability.session_id == id && r.capability.project_path == r.expected_project_path &&
                             r.capability.worktree_path == r.expected_worktree_path &&
                             r.capability.source_branch == r.expected_branch && receipt->phase == "cleanup" &&
                             receipt->integration_verified && receipt->integrated_source_tip == r.expected_source_tip &&
                             receipt->base_branch == r.expected_base_branch &&
                             receipt->session_base_tree_sha == r.expected_base_tree_sha;
    if (!at_boundary)
        return retained(row_closed,
                        "The active receipt is not at the exact verified cleanup boundary supplied by this command.");
    if (row->status == "starting")
        return CloseSessionResult::cleanup_failure(
            false, false, std::nullopt, "The source session is still starting; cleanup cannot prove process absence.");
    // Copied out under the lock, which is released before the slower checks. No live entry is
    // acceptable: the stored row then stands alone, while an entry that differs in one field stops
    // the run.
    std::optional<SessionInfo> live;
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(id); it != sessions->end()) live = it->second;
    }
    if (live && !(live->id == id && live->isolation == "worktree" && live->project_path == r.expected_project_path &&
                  live->worktree_path == r.expected_worktree_path && live->branch == r.expected_branch &&
                  live->base_tree_sha == r.expected_base_tree_sha))
        return retained(row_closed, "The live source session identity differs from the exact durable cleanup receipt.");
    // Repeats the integration check although the receipt already records it as verified. The names
    // and tip in the answer are compared too, so a proof that says integrated but carries another
    // source tip is still refused.
    auto proof = handover::verify_branch_integration_inner(r.expected_project_path, r.expected_branch,
                                                           r.expected_source_tip, r.expected_base_branch);
    if (!proof)
        return retained(row_closed,
                        fmt::format("The exact source/base integration proof failed before cleanup: {} ({})",
                                    proof.error().message, proof.error().raw));
    if (!proof->integrated || proof->source_branch != r.expected_branch || proof->source_tip != r.expected_source_tip ||
        proof->base_branch != r.expected_base_branch)
        return retained(row_closed, "The exact source commit is not positively proven in the expected base branch.");
    // Live sessions and stored rows are both asked, before teardown, so no writer is stopped in a
    // checkout that another session uses. A failed read is an error and is not taken as "no
    // owner".
    bool const live_owner = live_session_owns_worktree(state, id, r.expected_worktree_path);
    auto owned = database_worktree_has_owner(*state.db, id, r.expected_worktree_path, true);
    if (!owned) return std::unexpected(fmt::format("Couldn't verify durable worktree ownership: {}", owned.error()));
    if (live_owner || *owned)
        return CloseSessionResult::cleanup_failure(
            false, row_closed, Sweep::Shared,
            "Another open session owns the exact source worktree; it was kept intact.");

    // Runtime teardown: the agent, language servers, Codex settings.
    emit_session_close_progress(app, id, 68, "Stopping agent");
    release_harvest_watcher(state, r.expected_project_path);
    // The handle leaves the map under the lock and is shut down after the lock is released, so the
    // wait doesn't block other users of the map. If the stop fails the entry is already gone; a
    // later run skips this block and relies on the absence proof further down.
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = state.process_handles.lock();
        if (auto it = handles->find(id); it != handles->end()) {
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    if (handle) {
        auto stopped = shutdown_handle_isolated(app.pool, id, std::move(handle));
        if (!stopped)
            return retained(row_closed,
                            fmt::format("Could not prove the session process stopped: {}", stopped.error()));
    }
    // Only the workspace-wide stop is checked here; its failure ends the run.
    languages.shutdown_session(id);
    if (auto servers = languages.shutdown_workspace(app.pool, r.expected_worktree_path); !servers)
        return retained(row_closed, fmt::format("Source-scoped language-server cleanup could not be proven: {}{}",
                                                servers.error(), kRetained));
    clear_codex_session_settings(state, id);
    emit_session_close_progress(app, id, 74, "Closing workspace writers");

    // Every other writer of the checkout.
    if (auto writers = quiesce_hidden_writers_for_checkout(app.pool, state, r.expected_worktree_path); !writers)
        return retained(row_closed, fmt::format("A hidden source-worktree writer could not be proven absent: {}{}",
                                                writers.error(), kRetained));
    // The result has two layers: the outer one tells whether the task ran, the inner one whether
    // absence was proven. Either failing stops the run, and the message picks the matching text.
    // The path is copied into the task.
    auto servers_absent = run_on_own_task(
        app.pool, [w = r.expected_worktree_path] { return pid_tracker::prove_language_server_workspace_absent(w); });
    if (!servers_absent || !*servers_absent)
        return retained(row_closed,
                        fmt::format("Source-scoped language-server absence could not be proven: {}{}",
                                    servers_absent ? servers_absent->error().message()
                                                   : fmt::format("proof task failed: {}", servers_absent.error()),
                                    kRetained));
    if (auto builds = close_builds_for_session_or_worktree(state, id, r.expected_worktree_path); !builds)
        return retained(row_closed, fmt::format("Build process-group cleanup could not be proven: {}{}", builds.error(),
                                                kRetained));
    Result<void> closed_terminals = terminals.close_all_during_shutdown(*shutdown);
    // Runs only if the shutdown begun at the start closed its terminals; the error reported is
    // that of the first call to fail.
    if (closed_terminals) closed_terminals = terminals.close_all_for_session_and_worktree(id, r.expected_worktree_path);
    if (!closed_terminals)
        return retained(row_closed, fmt::format("Integrated terminal cleanup could not be proven: {}{}",
                                                closed_terminals.error().message(), kRetained));
    emit_session_close_progress(app, id, 82, "Proving process shutdown");
    // Comes after all the stops and before the durable close, so the row is not marked closed
    // while a process may still run.
    auto absent = run_on_own_task(app.pool, [id] { return prove_session_process_absent(id); });
    if (!absent) return std::unexpected(fmt::format("Process absence proof task failed: {}", absent.error()));
    if (!*absent)
        return retained(row_closed,
                        fmt::format("The source agent or integrated terminal process group is not proven absent: {}{}",
                                    absent->error(), kRetained));

    // Durable close, proven after it is written.
    if (!row_closed) {
        // The row's own CLI session id and model are handed back with the closing time. From here
        // on failures report the process as gone.
        auto persisted = close_session_with_details(*state.db, id, row->cli_session_id, row->model, rfc3339_millis_utc());
        if (!persisted)
            return CloseSessionResult::cleanup_failure(
                true, false, std::nullopt,
                fmt::format("The source process is absent, but its durable close failed: {}",
                            persisted.error().message()));
        // The row is read again and replaces the old one, so the check below judges what is stored
        // and not what was sent.
        auto fresh = list_sessions(*state.db);
        if (!fresh)
            return std::unexpected(
                fmt::format("Couldn't verify the durable cleanup close: {}", fresh.error().message()));
        row = stored_row(*fresh, id);
        if (!row)
            return std::unexpected(std::string("The source session disappeared while verifying its durable close."));
    }
    // Also covers a row that was closed before this run: status "closed" with a blank closing time
    // is refused here.
    if (!cleanup_identity_matches(*row, r) || row->status != "closed" || !row->closed_at ||
        !present_text(*row->closed_at))
        return CloseSessionResult::cleanup_failure(true, false, std::nullopt,
                                                   "The durable source close could not be proven after persistence.");

    // The worktree, under the lifecycle lock held since the start.
    auto reconciled = run_on_own_task(app.pool, [r] {
        return reconcile_cleanup_worktree(r.expected_project_path, r.expected_worktree_path, r.expected_branch,
                                          r.expected_source_tip, r.expected_base_branch);
    });
    if (!reconciled)
        return std::unexpected(fmt::format("Worktree cleanup reconciliation task failed: {}", reconciled.error()));
    // The row is closed by now, so both flags are true and only the sweep value and the error show
    // that the checkout remains.
    if (!*reconciled) return CloseSessionResult::cleanup_failure(true, true, Sweep::KeptDebris, reconciled->error());
    CleanupWorktreeOutcome const& outcome = **reconciled;
    // Every sweep value but Removed is a failure, and the live entry is left in place.
    if (outcome.sweep != Sweep::Removed) {
        std::string message = fmt::format("The exact source worktree was not safe to remove ({}); it was kept.",
                                          close_sweep_variant_name(outcome.sweep));
        if (outcome.note) message += " " + *outcome.note;
        return CloseSessionResult::cleanup_failure(true, true, outcome.sweep, std::move(message));
    }
    // On success the note is only logged, since a text in the result's error would read as a
    // failure.
    if (outcome.note) spdlog::warn("[session-cleanup] {}: {}", id, *outcome.note);
    // Dropped only once the worktree is gone; each earlier return leaves the entry in the live
    // map.
    state.sessions.lock()->erase(id);
    clear_closed_session_runtime_state(state, id);
    emit_session_close_progress(app, id, 100, "Closed");

    // Here the guard goes before the terminal shutdown, while an early return destroys them in the
    // opposite order. The claim outlives both either way.
    lifecycle_guard.reset();
    shutdown.reset();
    return CloseSessionResult{true, true, Sweep::Removed, std::nullopt};
}

}  // namespace ravel::session
