/*
 * Settles the receipts still active in the ledger when the application starts. With the supervised
 * switch off they are retired; with it on, the lifecycle guard is taken and each row is examined.
 * Undecodable rows are quarantined, verified finish_branch receipts are completed where the live
 * state allows it, and the others stay active. Completion runs in a fixed order: prove the
 * integration, ask whether the store would accept the result, close the durable session, deal with
 * the worktree directory, then prove again and persist. The early checks keep a receipt that
 * cannot complete from having its session closed or its files moved.
 */
#include "merge_integration/startup_reconciliation.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "merge_integration/receipt_commands.h"
#include "settings/worktree_roots.h"
#include "storage/merge_integration_guards.h"
#include "storage/merge_integration_rules.h"
#include "storage/merge_integration_store.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_gc.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::merge_integration {

namespace {

// The sweep counts a receipt whose healing ends in such an error as left active and logs the text
// as the reason.
std::unexpected<std::string> left_active(std::string text) { return std::unexpected(std::move(text)); }

// A disposition other than "removed" or "quarantined" gets the warning text about kept debris, so
// a new disposition needs a branch of its own here.
std::string disposition_message(std::string const& disposition, MergeIntegrationRun const& run) {
    if (disposition == "removed")
        return fmt::format("Verified merge of {} into {} reconciled at startup: the source worktree was already removed.",
                           run.source_branch, run.base_branch);
    if (disposition == "quarantined")
        return fmt::format(
            "Verified merge of {} into {} reconciled at startup: leftover worktree debris was quarantined for aged "
            "cleanup.",
            run.source_branch, run.base_branch);
    return fmt::format(
        "Verified merge of {} into {} reconciled at startup with a warning: leftover worktree debris could not be "
        "reclaimed and was kept on disk.",
        run.source_branch, run.base_branch);
}

// The receipt completed with a disposition (the source branch gone when it
// was deleted or the live proof finds it absent).
MergeIntegrationRun completed_receipt(MergeIntegrationRun const& run, std::string const& disposition,
                                      bool source_branch_exists, std::string const& now) {
    // Starts from a copy, so the fields not set below keep their recorded values.
    MergeIntegrationRun completed = run;
    completed.phase = "completed";
    completed.status = "completed";
    completed.resume_phase = "cleanup";
    completed.session_closed = true;
    // A recorded deletion is never taken back: true stays true even if the live look finds the
    // branch, and false becomes true when the look finds it absent.
    completed.branch_deleted = run.branch_deleted || !source_branch_exists;
    completed.cleanup_disposition = disposition;
    completed.error.reset();
    completed.message = disposition_message(disposition, run);
    completed.updated_at = now;
    return completed;
}

// Whether the store would take the completion once its proofs hold, asked
// before anything is closed or moved, so that a receipt it would refuse
// (a phase it cannot complete from, a time that moves backwards) is left
// as it was; the store's own words. Every disposition is judged alike.
Proof<> completion_is_storable(MergeIntegrationRun const& run, bool source_branch_exists, std::string const& now) {
    namespace mi = storage::merge_integration;
    auto const completed = completed_receipt(run, "kept_debris", source_branch_exists, now);
    mi::MergeIntegrationTransitionProof proof;
    // The integration was already proven by the caller, but the clean-up is only assumed here, to
    // ask what the store would say if it held. This proof stays local; the one that is stored is
    // computed afresh after the file step.
    proof.integration_proven = proof.cleanup_proven = true;
    proof.source_ref_exists = source_branch_exists ? mi::SourceRefProof::ProvenPresent : mi::SourceRefProof::ProvenAbsent;
    if (auto ok = mi::validate_run(completed); !ok) return left_active(ok.error().message());
    if (auto ok = mi::validate_transition(run, completed, proof); !ok) return left_active(ok.error().message());
    // The times are compared as parsed values, not as text. Equal times pass; only a now earlier
    // than the stored updated_at is refused.
    auto stored = mi::parse_timestamp("stored updated_at", run.updated_at);
    if (!stored) return left_active(stored.error().message());
    auto next = mi::parse_timestamp("updated_at", now);
    if (!next) return left_active(next.error().message());
    if (*next < *stored) return left_active(mi::invalid("updated_at cannot move backwards").message());
    return {};
}

// What the clean-up proof asks of the session's processes, asked before the
// first file step as well (a closed session is not asked by the closing step).
Proof<> session_processes_gone(AppState& state, MergeIntegrationRun const& run, ProcessAbsenceProof const& absent) {
    // Each lock is a temporary that ends with its own condition, so neither map is still locked
    // when the process probe runs.
    if (state.sessions.lock()->contains(run.session_id))
        return left_active("The source session is still present in the live application session map.");
    if (state.process_handles.lock()->contains(run.session_id))
        return left_active("The source coding-agent process is still live.");
    return absent(run.session_id);
}

// The checkouts of every other session, durable or live in this instance,
// which the debris quarantine must leave alone.
Proof<std::vector<std::filesystem::path>> other_session_checkouts(AppState& state, MergeIntegrationRun const& run) {
    // Both sources are read because a session may be in only one of them. One found in both adds
    // its path twice, which does no harm in a list of paths to leave alone.
    auto sessions = list_sessions(*state.db);
    if (!sessions) return left_active(fmt::format("couldn't read the durable source session: {}", sessions.error().message()));
    std::vector<std::filesystem::path> out;
    for (auto const& s : *sessions)
        if (s.id != run.session_id && s.worktree_path) out.emplace_back(*s.worktree_path);
    // The lock is held in a named local for the whole loop, so the map cannot change under the
    // iteration.
    auto live = state.sessions.lock();
    for (auto const& [id, info] : *live)
        if (id != run.session_id && info.worktree_path) out.emplace_back(*info.worktree_path);
    return out;
}

}  // namespace

// Success means the durable row is closed, either from before or by this call. The identity check
// comes ahead of everything else, and the row is written only after the live maps and the process
// probe have found nothing running.
Proof<> ensure_durable_session_closed(AppState& state, MergeIntegrationRun const& run, ProcessAbsenceProof const& absent) {
    auto sessions = list_sessions(*state.db);
    if (!sessions) return left_active(fmt::format("couldn't read the durable source session: {}", sessions.error().message()));
    auto found = std::ranges::find_if(*sessions, [&](auto const& s) { return s.id == run.session_id; });
    if (found == sessions->end()) return left_active("the durable source session no longer exists");
    // A session that is not the receipt's own is neither closed nor taken as
    // leave to move anything.
    if (!durable_session_is_runs(*found, run))
        return left_active("The durable source session no longer matches the exact receipt identity.");
    // A row counts as closed only with a closed_at that is not blank. One with status "closed" but
    // an empty time goes on through the checks below.
    if (found->status == "closed" && found->closed_at && !trim(*found->closed_at).empty()) return {};
    if (state.sessions.lock()->contains(run.session_id) || state.process_handles.lock()->contains(run.session_id))
        return left_active("the source session is still live in this instance");
    if (auto ok = absent(run.session_id); !ok) return ok;
    // The row is marked closed before its open flag is cleared, and an error in either write ends
    // the healing before any file is touched.
    if (auto closed = mark_session_closed_if_stale(*state.db, run.session_id, storage::merge_integration::now_ledger_timestamp());
        !closed)
        return left_active(fmt::format("couldn't durably close the source session: {}", closed.error().message()));
    if (auto cleared = set_session_was_open(*state.db, run.session_id, false); !cleared)
        return left_active(fmt::format("couldn't clear the source session open flag: {}", cleared.error().message()));
    spdlog::info("[merge-integration] startup sweep durably closed stale source session {} of receipt {}",
                 run.session_id, run.id);
    return {};
}

// Returns the disposition that was recorded, or the reason why the receipt stays active. The
// worktree is moved only after the integration proof, the storability check and the session checks
// have all passed, since a later refusal would not move it back.
Proof<std::string> heal_verified_receipt_at_startup(AppState& state, MergeIntegrationRun const& run,
                                                    std::int64_t revision, ProcessAbsenceProof const& absent) {
    auto live = prove_live_integration(run);
    if (!live) return std::unexpected(live.error());
    if (auto ok = prove_recorded_merge_boundary(run, live->base_head); !ok) return std::unexpected(ok.error());
    // Taken once and used both for the storability check and for the completed receipt, so the
    // time that was judged is the time that gets stored.
    std::string const now = storage::merge_integration::now_ledger_timestamp();
    if (auto ok = completion_is_storable(run, live->source_branch_exists, now); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_durable_session_closed(state, run, absent); !ok) return std::unexpected(ok.error());
    // Asked again because the closing step returns early for a session already closed, without
    // looking at the live maps or at the process.
    if (auto ok = session_processes_gone(state, run, absent); !ok) return std::unexpected(ok.error());

    std::string disposition;
    struct stat st {};
    // Only ENOENT and ENOTDIR show that the worktree is gone. Another error, such as EACCES, says
    // nothing about whether it exists, so the receipt stays active instead of being recorded as
    // "removed".
    if (::stat(run.worktree_path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return left_active(fmt::format("couldn't inspect the source worktree path: {}", os_error_text(errno)));
        disposition = "removed";
    } else {
        auto listed = worktree::list_worktrees_checked(run.project_path);
        if (!listed) return left_active(fmt::format("couldn't verify the Git worktree registry: {}", listed.error()));
        // The paths are compared as directories rather than as strings, so a different spelling of
        // the same place still counts as registered.
        bool registered = std::ranges::any_of(
            *listed, [&](auto const& w) { return worktree::paths_refer_to_same_directory(w.path, run.worktree_path); });
        // This live hides the outer one until the block ends; the source_branch_exists read
        // further down belongs to the integration proof. A registered worktree counts as live
        // without a probe, and only an unregistered directory is inspected on disk.
        auto live = registered ? std::expected<bool, std::string>(true)
                               : worktree::path_is_live_git_checkout_root(run.worktree_path);
        if (!live) return left_active(fmt::format("couldn't verify the source worktree: {}", live.error()));
        if (*live)
            return left_active("the source worktree is still a live Git checkout; the receipt stays driveable in-app");
        auto others = other_session_checkouts(state, run);
        if (!others) return std::unexpected(others.error());
        // A failed move does not stop the completion: the leftovers stay where they are and the
        // disposition "kept_debris" records that.
        auto moved = worktree::quarantine_debris(run.project_path, run.worktree_path, *others);
        if (moved) {
            spdlog::info("[merge-integration] startup sweep quarantined receipt debris {} -> {}", run.worktree_path,
                         moved->string());
            disposition = "quarantined";
        } else {
            spdlog::warn("[merge-integration] startup sweep couldn't quarantine receipt debris {}: {}", run.worktree_path,
                         moved.error());
            disposition = "kept_debris";
        }
    }

    auto const completed = completed_receipt(run, disposition, live->source_branch_exists, now);
    // The proof is computed again after the file step. As the receipt is completing with the
    // finish_branch intent the sweep selects, this repeats both the live integration check and the
    // session clean-up check against the state as it is now.
    auto proof = persistence_transition_proof_with_process_proof(state, run, completed, absent);
    if (!proof) return std::unexpected(proof.error());
    // The revision is the one read with the ledger entry, so the store can tell whether the row
    // has changed since.
    auto stored = persist_merge_integration_run_with_proof_inner(*state.db, completed, revision, *proof);
    if (!stored) return std::unexpected(stored.error());
    return disposition;
}

// Each listed row raises exactly one counter. Four rows, of which one is undecodable and gets
// quarantined, one unverified, one verified keep-open and one healed, give completed 1,
// quarantined 1 and left_active 2. A row that fails does not stop the ones after it.
LedgerReconciliationSummary reconcile_merge_integration_ledger_inner(AppState& state, ProcessAbsenceProof const& absent) {
    LedgerReconciliationSummary summary;
    auto entries = list_merge_integration_guard_paths(*state.db);
    if (!entries) {
        spdlog::error("[merge-integration] startup sweep couldn't list the active ledger: {}", entries.error());
        return summary;
    }
    for (auto const& entry : *entries) {
        if (!entry.run) {
            std::string const reason = entry.decode_error.value_or("stored payload failed decode");
            if (auto moved = quarantine_merge_integration_run(*state.db, entry.run_id, reason); moved) {
                ++summary.quarantined;
                spdlog::error("[merge-integration] startup sweep quarantined undecodable ledger row run={} (bytes "
                              "preserved in merge_integration_runs_quarantine): {}",
                              entry.run_id, reason);
            } else {
                ++summary.left_active;
                spdlog::error("[merge-integration] startup sweep couldn't quarantine undecodable ledger row run={}: {}",
                              entry.run_id, moved.error().message());
            }
            // The code below dereferences entry.run, so a row without a decoded run must not get
            // past this point.
            continue;
        }
        auto const& run = *entry.run;
        if (!run.integration_verified) {
            ++summary.left_active;
            spdlog::info("[merge-integration] startup sweep left unverified receipt active (driveable or cancellable "
                         "in-app): run={} intent={} phase={} status={}",
                         run.id, run.intent, run.phase, run.status);
            continue;
        }
        // Only finish_branch receipts are completed unattended. With another intent, even a
        // verified integration is left for the user to finish in the application.
        if (run.intent != "finish_branch") {
            ++summary.left_active;
            spdlog::info("[merge-integration] startup sweep left verified keep-open receipt active (driveable in-app): "
                         "run={} phase={} status={}",
                         run.id, run.phase, run.status);
            continue;
        }
        auto healed = heal_verified_receipt_at_startup(state, run, entry.revision, absent);
        if (healed) {
            ++summary.completed;
            spdlog::info("[merge-integration] startup sweep completed verified receipt run={} with cleanup disposition "
                         "{}; repository ownership released",
                         run.id, *healed);
        } else {
            ++summary.left_active;
            spdlog::warn("[merge-integration] startup sweep left verified receipt {} active: {}", run.id, healed.error());
        }
    }
    return summary;
}

// Runs the sweep with the live process probe. It neither checks state.db nor takes the lifecycle
// guard, so the caller must see to both.
LedgerReconciliationSummary reconcile_merge_integration_ledger_at_startup(AppState& state) {
    return reconcile_merge_integration_ledger_inner(state, live_process_absence_proof);
}

// The switch has three outcomes: unreadable changes nothing, off retires the receipts, on runs the
// sweep.
void reconcile_or_retire_receipts_at_startup(AppState& state, ProcessAbsenceProof const& absent) {
    if (!state.db) return;
    auto on = read_supervised_git_integration_switch();
    if (!on) {
        // Unknown is not off: nothing is retired, and the guards refuse until
        // a start reads the file again.
        spdlog::warn("could not read the supervised Git integration switch: {}", on.error());
        return;
    }
    if (!*on) {
        // This path takes no lifecycle guard and makes no live checks; it works on the ledger
        // alone and leaves sessions and worktrees as they are.
        auto retired = purge_merge_integration_receipts(*state.db, "supervised Git integration is disabled");
        if (!retired) {
            spdlog::error("[merge-integration] couldn't retire receipts while disabled: {}", retired.error().message());
            return;
        }
        for (auto const& run_id : *retired)
            spdlog::warn("[merge-integration] retired receipt run={}: supervised Git integration is disabled (archived "
                         "in merge_integration_runs_quarantine)",
                         run_id);
        return;
    }
    // The named guard lives until the function returns and so covers the whole sweep, including
    // the debris moves. Without the lock nothing is reconciled and the rows stay as they are.
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) {
        spdlog::error("[merge-integration] startup sweep couldn't acquire the worktree lifecycle lock: {}", guard.error());
        return;
    }
    auto const s = reconcile_merge_integration_ledger_inner(state, absent);
    if (s.completed || s.quarantined || s.left_active)
        spdlog::info("[merge-integration] startup ledger reconciliation: {} receipt(s) completed with a recorded "
                     "disposition, {} undecodable row(s) quarantined, {} left active",
                     s.completed, s.quarantined, s.left_active);
    else
        spdlog::debug("[merge-integration] startup ledger reconciliation: no active rows");
}

}  // namespace ravel::merge_integration
