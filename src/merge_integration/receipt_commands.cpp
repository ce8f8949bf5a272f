/*
 * Takes supervised integration receipts through the ledger, from reservation over revision-checked
 * updates to dismissal or forced release. The four commands that write hold the worktree lifecycle
 * guard from before their ledger access until they return, so the live checks and the write that
 * relies on them fall under one lock. Reserve and persist gather what the live checks found into a
 * transition proof and hand it to the store together with the receipt. The two queries take no
 * guard and answer empty while supervised integration is off.
 */
#include "merge_integration/receipt_commands.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "session/hidden_writers.h"
#include "settings/worktree_roots.h"
#include "storage/merge_integration_store.h"
#include "terminal/terminal_pool.h"
#include "worktree/worktree_roots.h"

namespace ravel::merge_integration {

namespace {

using storage::merge_integration::SourceRefProof;

// Returns a bare std::unexpected rather than a Proof, so the same helper can end functions whose
// success types differ.
std::unexpected<std::string> receipt_refusal(std::string text) { return std::unexpected(std::move(text)); }

SourceRefProof ref_proof(bool exists) { return exists ? SourceRefProof::ProvenPresent : SourceRefProof::ProvenAbsent; }

// Equality is judged on the written JSON form, so a field counts only if
// write_merge_integration_run puts it there.
bool same_receipt(MergeIntegrationRun const& a, MergeIntegrationRun const& b) {
    return write_merge_integration_run(a) == write_merge_integration_run(b);
}

// Judged by status alone: a run whose phase is "completed" but whose status is something else is
// not terminal here.
bool terminal(MergeIntegrationRun const& run) { return run.status == "completed" || run.status == "cancelled"; }

// The database is checked before the guard is taken, so callers may dereference state.db once this
// succeeds. Keep the returned guard in a named local until the ledger write is done; a discarded
// temporary would give up the lock before the live checks even start.
std::expected<worktree::WorktreeLifecycleGuard, std::string> lifecycle_lock(AppState& state) {
    if (!state.db) return receipt_refusal("Database error: the database is unavailable");
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return receipt_refusal(guard.error());
    return std::move(*guard);
}

// The proof a recovered (not initial) receipt needs to be reserved.
Proof<MergeIntegrationTransitionProof> recovered_receipt_proof(AppState& state, MergeIntegrationRun const& run) {
    if (terminal(run)) return receipt_refusal("A new authoritative receipt cannot begin in a renderer-authored terminal state.");
    MergeIntegrationTransitionProof proof;
    // Set ahead of the checks, but the proof leaves this function only through the last return,
    // after every check that applies has passed.
    proof.recovery_verified = true;
    if (run.integration_verified) {
        auto live = prove_live_integration(run);
        if (!live) return std::unexpected(live.error());
        // The boundary is judged against the base head that the live proof just returned, so both
        // checks speak of the same base commit.
        if (auto ok = prove_recorded_merge_boundary(run, live->base_head); !ok) return std::unexpected(ok.error());
        proof.integration_proven = true;
        proof.source_ref_exists = ref_proof(live->source_branch_exists);
    }
    // One of the two branches runs for every recovered receipt: a closed session has to prove its
    // clean-up, an open one that its source is still retained. Only the first sets a flag; the
    // second can just refuse.
    if (run.session_closed) {
        if (auto ok = prove_session_cleanup_with_process_proof(state, run, live_process_absence_proof); !ok)
            return std::unexpected(ok.error());
        proof.cleanup_proven = true;
    } else if (auto ok = prove_retained_source(*state.db, run); !ok) {
        return std::unexpected(ok.error());
    }
    // Within this function ProvenAbsent is assigned only in the integration branch above, when the
    // live look found no source branch. A deletion claim therefore depends on that look and not on
    // the receipt's own flag.
    if (run.branch_deleted && proof.source_ref_exists != SourceRefProof::ProvenAbsent)
        return receipt_refusal("The recovered receipt claims branch deletion, but the exact source ref still exists.");
    return proof;
}

}  // namespace

// Compares the two receipts and runs only the checks that the new claims call for; the first
// failure ends the call. The process probe is a parameter because the startup sweep passes on the
// one it was given, while the persist command uses the live one.
Proof<MergeIntegrationTransitionProof> persistence_transition_proof_with_process_proof(
    AppState& state, MergeIntegrationRun const& previous, MergeIntegrationRun const& next,
    ProcessAbsenceProof const& absent) {
    if (!state.db) return receipt_refusal("Database error: the database is unavailable");
    MergeIntegrationTransitionProof proof;
    bool const newly_verified = next.integration_verified && !previous.integration_verified;
    bool const completing = next.phase == "completed";
    // Once a deletion is on record, carrying branch_deleted forward needs no new proof. With
    // previous.branch_deleted true, an update that neither completes nor newly verifies skips the
    // live check; with it false, a next.branch_deleted of true is enough to require one.
    bool const needs_integration = previous.branch_deleted ? (completing || newly_verified)
                                                           : (newly_verified || completing || next.branch_deleted);
    if (needs_integration) {
        auto live = prove_live_integration(next);
        if (!live) return std::unexpected(live.error());
        // First acceptance is stricter than later re-proofs: the source branch must still exist
        // and the recorded merge boundary must hold. Afterwards the branch may be gone, and its
        // live state is merely noted in the proof.
        if (newly_verified) {
            if (!live->source_branch_exists)
                return receipt_refusal("Integration cannot be accepted after the exact source branch disappeared.");
            if (auto ok = prove_recorded_merge_boundary(next, live->base_head); !ok) return std::unexpected(ok.error());
            proof.source_ref_exists = SourceRefProof::ProvenPresent;
        } else {
            proof.source_ref_exists = ref_proof(live->source_branch_exists);
        }
        proof.integration_proven = true;
    }
    // Closing the session needs the clean-up proof once, at the change from open to closed. A
    // completing finish_branch run needs it again even if the session was closed in an earlier
    // revision.
    if ((next.session_closed && !previous.session_closed) || (completing && next.intent == "finish_branch")) {
        if (auto ok = prove_session_cleanup_with_process_proof(state, next, absent); !ok) return std::unexpected(ok.error());
        proof.cleanup_proven = true;
    }
    // Clearing the dispatch flag must be accounted for. A next receipt that is
    // integration_verified needs no separate reconciliation; otherwise prove_dispatch_reconciled
    // has to accept the pair.
    if (previous.integration_dispatch_started && !next.integration_dispatch_started) {
        if (!next.integration_verified)
            if (auto ok = prove_dispatch_reconciled(previous, next); !ok) return std::unexpected(ok.error());
        proof.dispatch_reconciled = true;
    }
    if (next.phase == "cancelled") {
        auto tip = prove_retained_source(*state.db, next);
        if (!tip) return std::unexpected(tip.error());
        // A guarded dispatch may have merged the source before the cancel arrived. The retained
        // tip is therefore tested against the previous base branch, and cancelling is refused both
        // when the tip is already integrated and when the test itself fails.
        if (previous.requires_guarded_dispatch) {
            auto prior = handover::verify_branch_integration_inner(previous.project_path, previous.source_branch, *tip,
                                                                   previous.base_branch);
            if (!prior)
                return receipt_refusal(fmt::format("Cancellation could not reconcile prior guarded-dispatch ancestry: {} ({})",
                                          prior.error().message, prior.error().raw));
            if (prior->integrated)
                return receipt_refusal(
                    "Cancellation is unsafe because a prior guarded source is already integrated; record verified "
                    "integration instead.");
        }
        proof.retained_source_proven = true;
        proof.source_ref_exists = SourceRefProof::ProvenPresent;
    }
    // This check sets no flag in the proof, so the store does not learn of it; a failure here is
    // what stops the completion.
    if (completing && next.intent == "commit_merge_keep_open")
        if (auto ok = prove_exact_clean_retained_source(*state.db, next); !ok) return std::unexpected(ok.error());
    return proof;
}

// Flattens the store's error into its message text, the error type the rest of this layer returns.
// It takes no guard itself, so callers must already hold one.
Proof<MergeIntegrationLedgerRecord> persist_merge_integration_run_with_proof_inner(
    Database& db, MergeIntegrationRun const& run, std::int64_t expected_revision,
    MergeIntegrationTransitionProof const& proof) {
    auto stored = persist_merge_integration_run_with_proof(db, run, expected_revision, proof);
    if (!stored) return receipt_refusal(stored.error().message());
    return std::move(*stored);
}

Proof<MergeIntegrationLedgerRecord> reserve_merge_integration_run(AppState& state, TaskPool& pool,
                                                                  TerminalPool& terminals,
                                                                  MergeIntegrationRun const& run) {
    // An unreadable switch starts nothing: no receipt begins while it is unknown.
    auto on = read_supervised_git_integration_switch();
    if (!on) return receipt_refusal(fmt::format("could not read the supervised Git integration switch: {}", on.error()));
    if (!*on) return receipt_refusal("MERGE_INTEGRATION_DISABLED");
    // The guard comes before the writer checks, and the hidden writers and terminals are both
    // asked about the project and the worktree path. The guard then stays held through the proof
    // and the reservation.
    auto guard = lifecycle_lock(state);
    if (!guard) return std::unexpected(guard.error());
    if (auto ok = session::reject_repository_scoped_hidden_writers(pool, state, {run.project_path, run.worktree_path});
        !ok)
        return std::unexpected(ok.error());
    // No integration begins while a terminal can still write the repository.
    if (auto ok = terminals.reject_repository_writers(run.session_id, {run.project_path, run.worktree_path}); !ok)
        return std::unexpected(ok.error());
    // An initial run is reserved with this default proof, since it skips the recovery checks. A
    // run that is already further along must earn its proof from the live state.
    MergeIntegrationTransitionProof proof;
    if (!storage::merge_integration::is_initial_merge_integration_run(run)) {
        auto recovered = recovered_receipt_proof(state, run);
        if (!recovered) return std::unexpected(recovered.error());
        proof = *recovered;
    }
    auto stored = reserve_merge_integration_run_with_proof(*state.db, run, proof);
    if (!stored) return receipt_refusal(stored.error().message());
    spdlog::info("[merge-integration] reserved receipt run={} intent={} phase={} status={} revision={} project={}",
                 stored->run.id, stored->run.intent, stored->run.phase, stored->run.status, stored->revision,
                 stored->run.project_path);
    return std::move(*stored);
}

Proof<MergeIntegrationLedgerRecord> persist_merge_integration_run(AppState& state, MergeIntegrationRun const& run,
                                                                  std::int64_t expected_revision) {
    // The supervised switch is not read here, so switching it off does not by itself make this
    // command refuse a run already in the ledger.
    auto guard = lifecycle_lock(state);
    if (!guard) return std::unexpected(guard.error());
    auto loaded = ::ravel::load_merge_integration_run(*state.db, run.id);
    if (!loaded) return receipt_refusal(fmt::format("Couldn't load the authoritative receipt transition: {}", loaded.error().message()));
    if (!*loaded) return receipt_refusal(fmt::format("Merge integration run not found: {}", run.id));
    auto const& stored = **loaded;
    // Tested before the revision check, so a resubmitted identical receipt reaches the store
    // instead of being refused below. If revision 5 is stored and a caller repeats that receipt
    // expecting 4, the store gives the answer. No live proof is computed, because nothing is newly
    // claimed.
    if (same_receipt(stored.run, run))
        return persist_merge_integration_run_with_proof_inner(*state.db, run, expected_revision,
                                                              MergeIntegrationTransitionProof{});
    // Refuses a stale caller before the live proofs are run: with revision 7 stored and 6
    // expected, the text says expected 6, found 7. The store is given the expected revision again
    // with the write.
    if (stored.revision != expected_revision)
        return receipt_refusal(fmt::format("Merge integration run {}, revision compare-and-swap failed: expected {}, found {}",
                                  run.id, expected_revision, stored.revision));
    auto proof = persistence_transition_proof_with_process_proof(state, stored.run, run, live_process_absence_proof);
    if (!proof) {
        // The prefix sets a rejected completion apart from other failed transitions, whose proof
        // text is passed on unchanged.
        if (run.phase == "completed") return receipt_refusal("MERGE_INTEGRATION_TERMINAL_LIVE_PROOF_REJECTED: " + proof.error());
        return std::unexpected(proof.error());
    }
    auto next = persist_merge_integration_run_with_proof_inner(*state.db, run, expected_revision, *proof);
    if (!next) return next;
    spdlog::info(
        "[merge-integration] persisted receipt transition run={} phase {}->{} status {}->{} revision={} disposition={}",
        run.id, stored.run.phase, next->run.phase, stored.run.status, next->run.status, next->revision,
        next->run.cleanup_disposition.value_or("none"));
    return next;
}

Proof<> dismiss_merge_integration_run(AppState& state, std::string const& run_id, std::int64_t expected_revision) {
    auto guard = lifecycle_lock(state);
    if (!guard) return std::unexpected(guard.error());
    // The global qualifier picks the store function, not the command of the same name in this
    // namespace. No live proof is involved; the store decides from the run id and the revision.
    if (auto done = ::ravel::dismiss_merge_integration_run(*state.db, run_id, expected_revision); !done)
        return receipt_refusal(done.error().message());
    spdlog::info("[merge-integration] dismissed terminal receipt run={} revision={}", run_id, expected_revision);
    return {};
}

Proof<MergeIntegrationLedgerRecord> force_release_merge_integration_run(AppState& state, std::string const& run_id,
                                                                        std::int64_t expected_revision,
                                                                        std::string const& acknowledgement) {
    auto guard = lifecycle_lock(state);
    if (!guard) return std::unexpected(guard.error());
    // The match is exact and case-sensitive, so "release" is refused, and nothing has been loaded
    // or changed by then.
    if (acknowledgement != "RELEASE") return receipt_refusal("Force release requires the explicit \"RELEASE\" acknowledgement.");
    auto loaded = ::ravel::load_merge_integration_run(*state.db, run_id);
    if (!loaded) return receipt_refusal(fmt::format("Couldn't load the receipt for force release: {}", loaded.error().message()));
    if (!*loaded) return receipt_refusal(fmt::format("Merge integration run not found: {}", run_id));
    // Stays false for a receipt that was never verified and for one whose live proof now fails. A
    // failed proof is logged but does not stop the release; the flag only tells the store which
    // outcome can still be backed by the live state.
    bool reproven = false;
    if ((*loaded)->run.integration_verified) {
        auto live = prove_live_integration((*loaded)->run);
        reproven = live.has_value();
        if (!live)
            spdlog::warn("[merge-integration] force release of run={}: live integration re-proof failed, terminalizing "
                         "as cancelled: {}",
                         run_id, live.error());
    }
    auto released = ::ravel::force_release_merge_integration_run(*state.db, run_id, expected_revision, reproven);
    if (!released) return receipt_refusal(released.error().message());
    spdlog::info("[merge-integration] force released run={} outcome={} revision={} (prior row archived in "
                 "merge_integration_force_releases)",
                 run_id, released->run.status, released->revision);
    return std::move(*released);
}

Proof<std::vector<MergeIntegrationLedgerRecord>> list_merge_integration_runs(AppState& state, bool include_terminal) {
    // The switch is asked before the database, so while it is off the answer is an empty success
    // even if no database is open.
    if (!supervised_git_integration_enabled()) return std::vector<MergeIntegrationLedgerRecord>{};
    if (!state.db) return receipt_refusal("Database error: the database is unavailable");
    auto listed = ::ravel::list_merge_integration_runs(*state.db, include_terminal);
    if (!listed) return receipt_refusal(listed.error().message());
    return std::move(*listed);
}

Proof<std::optional<MergeIntegrationLedgerRecord>> load_merge_integration_run(AppState& state, std::string const& run_id) {
    // An empty optional here means that supervision is off; it is a success, not an error.
    if (!supervised_git_integration_enabled()) return std::optional<MergeIntegrationLedgerRecord>();
    if (!state.db) return receipt_refusal("Database error: the database is unavailable");
    auto loaded = ::ravel::load_merge_integration_run(*state.db, run_id);
    if (!loaded) return receipt_refusal(loaded.error().message());
    return std::move(*loaded);
}

}  // namespace ravel::merge_integration
