/*
 * Carries out a previewed cleanup: it removes the worktrees of chosen inactive sessions until the
 * volume has the space that was asked for. A request is admitted, its preview token claimed and
 * compared, and the gates are then run again under the worktree lifecycle lock. Each requested
 * session passes a chain of checks that either selects it or records a skip with its reason. The
 * selection and the lock move to a pool task, which removes one checkout at a time, and a last
 * disk check supplies the reported figures.
 */
#include "disk_cleanup/cleanup_execution.h"

#include <set>

#include "app_state/app_state.h"
#include "core/text.h"
#include "disk_cleanup/preview_registry.h"
#include "disk_cleanup/writer_absence.h"
#include "process/absence_proofs.h"
#include "runtime/own_task.h"
#include "storage/orchestration_ownership.h"
#include "worktree/integration_guard.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::disk_cleanup {

namespace {

bool same_optional(std::optional<std::string> const& a, std::optional<std::string> const& b) { return a == b; }

// Whether the claimed capability was issued for exactly this request.
bool matches_preview(CleanupPreviewCapability const& cap, CleanupAdmission const& now) {
    // Paths are compared as checkouts, the other values exactly. A changed space requirement or
    // support session therefore also voids the preview.
    return cap.debug_session_id == now.check.debug_session_id &&
           same_optional(cap.support_session_id, now.support_session_id) &&
           worktree::same_checkout_path(cap.project_path, now.project_path) && cap.isolation == now.isolation &&
           worktree::same_checkout_path(cap.destination_path, now.check.destination_path) &&
           cap.required_bytes == now.check.required_bytes && cap.reattach_target == now.reattach_target;
}

// Trims the ids and drops blanks and repeats, keeping first-seen order: " a", "b", "a" gives a, b.
// That order is also the order of removal.
std::vector<std::string> requested_ids(std::vector<std::string> const& candidate_ids) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto const& raw : candidate_ids) {
        std::string id(trim(raw));
        if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
    }
    return out;
}

// What the removal step hands back.
struct RemovalOutcome {
    std::vector<std::string> removed;
    std::vector<SessionDiskCleanupSkip> skipped;
    // A set, so a project that loses several checkouts is reported once.
    std::set<std::string> touched_projects;
    // The latest measurement, or the last known figure when measuring fails.
    std::uint64_t free_bytes = 0;
};

// Translates a sweep that kept the checkout into a skip. The caller handles Removed itself, so
// that case is listed only to keep the switch complete.
SessionDiskCleanupSkip sweep_skip(std::string const& id, worktree::WorktreeSweepOutcome outcome) {
    using O = worktree::WorktreeSweepOutcome;
    switch (outcome) {
        case O::KeptDirty: return skip(id, "uncommittedWork", "The checkout gained uncommitted work and was kept");
        case O::KeptDebris: return skip(id, "unverifiableCheckout", "The checkout could not be verified and was kept");
        case O::KeptUnmerged:
            return skip(id, "unmergedCommits", "The checkout gained commits that are not integrated and was kept");
        case O::Skipped:
        case O::Removed: break;
    }
    return skip(id, "missingOrUnmanaged", "The checkout is missing or outside managed storage");
}

// One pick after another, while the volume still lacks space. Runs on a pool
// task that owns the lifecycle lock and releases it as it ends.
RemovalOutcome remove_selected(std::filesystem::path const& destination, std::vector<CleanupTarget> const& selection,
                               std::uint64_t available_before, std::uint64_t required,
                               worktree::VolumeProbe const& volumes) {
    RemovalOutcome out;
    // When the volume cannot be measured, the previous figure stands. After a removal this means
    // the loop goes on as if no space had been gained.
    auto measure = [&](std::uint64_t fallback) { return worktree::available_bytes_at(destination, volumes).value_or(fallback); };
    out.free_bytes = measure(available_before);
    for (auto const& t : selection) {
        // Tested before each pick, so no more is removed than needed: with 2 GB free, 5 GB
        // required and a first removal that brings 6 GB, the remaining picks are skipped.
        if (out.free_bytes >= required) {
            out.skipped.push_back(skip(t.session_id, "enoughSpaceAvailable", "Enough free space is already available"));
            continue;
        }
        // The selection was made earlier, so process absence and redundancy are tested again right
        // before this checkout goes.
        if (!pid_tracker::prove_session_process_absent(t.session_id)) {
            out.skipped.push_back(skip(t.session_id, "processNotProvenAbsent",
                                       "No safe proof exists that every session process has stopped"));
            continue;
        }
        if (auto redundant = candidate_is_still_redundant(t); !redundant) {
            out.skipped.push_back(skip(t.session_id, "revalidationFailed", redundant.error()));
            continue;
        }
        // Expects the lifecycle lock to be held already, which is why the task that runs this
        // function owns the guard.
        auto outcome = worktree::sweep_worktree_if_redundant_with_lifecycle_held(t.project_path, t.worktree_path,
                                                                                 t.branch, kCleanupAuthority);
        if (outcome != worktree::WorktreeSweepOutcome::Removed) {
            out.skipped.push_back(sweep_skip(t.session_id, outcome));
            continue;
        }
        out.removed.push_back(t.session_id);
        out.touched_projects.insert(t.project_path);
        // Measured instead of added up, since other programs use the same volume.
        out.free_bytes = measure(out.free_bytes);
    }
    out.free_bytes = measure(out.free_bytes);
    return out;
}

}  // namespace

SessionDiskCleanupSkip skip(std::string session_id, std::string_view code, std::string_view reason) {
    return SessionDiskCleanupSkip{std::move(session_id), std::string(code), std::string(reason)};
}

// An error return means the call as a whole was refused or failed; a session that merely cannot be
// cleaned appears among the skips of a successful result. Errors before the removal task leave all
// checkouts in place, but one from the final check can follow actual removals.
std::expected<SessionDiskCleanupResult, std::string> execute_session_disk_cleanup_inner(
    DiskCleanupServices const& services, DiskCleanupExecution const& execution) {
    DiskCleanupRequest const& request = execution.request;
    AppState& state = services.state;
    auto admission = admit_cleanup_request(services, request);
    if (!admission) return std::unexpected(admission.error());
    // Holds the figures from before any removal; the baseline for the reclaimed bytes is taken
    // from here.
    SessionDiskSpaceCheck const first = admission->check;

    // From here on the token is used up; the lease ends with this call.
    auto claimed = services.previews.claim_cleanup_preview_capability(execution.preview_token);
    if (!claimed) return std::unexpected(claimed.error());
    // A reference into claimed, which must therefore stay in place until the candidates have been
    // judged.
    CleanupPreviewCapability const& cap = claimed->capability;
    if (!matches_preview(cap, *admission))
        return std::unexpected(std::string("The cleanup request no longer matches its preview; create a new preview"));

    // Joins what the preview protected with what is open now, so a session opened after the
    // preview is kept as well. The debug session and the support session are added so that a
    // request cannot remove its own helpers.
    SessionIdSet protected_ids = cap.protected_session_ids;
    for (auto const& id : normalize_session_ids(request.open_session_ids)) protected_ids.insert(id);
    protected_ids.insert(first.debug_session_id);
    if (admission->support_session_id) protected_ids.insert(*admission->support_session_id);
    std::vector<std::string> const requested = requested_ids(execution.candidate_ids);

    // Admission ran without this lock, so its answers may be out of date by now. The gates that
    // can change are repeated below while the lock is held, before any candidate is judged.
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(guard.error());
    if (auto active = services.previews.ensure_cleanup_recovery_lease_active(first.debug_session_id); !active)
        return std::unexpected(active.error());
    if (auto ready = ensure_startup_recovery_complete(state); !ready) return std::unexpected(ready.error());
    if (auto renderer_only = ensure_renderer_only_debug_session(state, first.debug_session_id); !renderer_only)
        return std::unexpected(renderer_only.error());
    if (auto support = validate_support_session(state, request.support_session_id, admission->project_path); !support)
        return std::unexpected(support.error());
    auto reattach = worktree::validate_cleanup_reattach_target(admission->project_path, admission->isolation,
                                                               request.reattach_worktree_path, request.reattach_branch);
    if (!reattach) return std::unexpected(reattach.error());
    // matches_preview compared the target found at admission; this compares the one found under
    // the lock.
    if (*reattach != cap.reattach_target)
        return std::unexpected(std::string("The reattach workspace changed after the cleanup preview; preview again"));
    auto snapshot = take_session_snapshot(state);
    if (!snapshot) return std::unexpected(snapshot.error());
    // Points into the snapshot's rows instead of copying them, so that vector must not change
    // while the map is in use.
    std::unordered_map<std::string, PersistedSession const*> rows_by_id;
    for (auto const& row : snapshot->rows) rows_by_id.emplace(row.id, &row);

    std::vector<SessionDiskCleanupSkip> skipped;
    std::vector<CleanupTarget> selection;
    // The first failing check decides the reported code. Most failures skip one session, but a
    // failed ownership lookup ends the call, at a point where nothing has been removed.
    for (auto const& id : requested) {
        auto identity = cap.candidate_identities.find(id);
        // Only sessions the preview offered can be removed, whatever ids the request names.
        if (identity == cap.candidate_identities.end()) {
            skipped.push_back(skip(id, "notInPreview", "The session was not authorized by this cleanup preview"));
            continue;
        }
        auto row = rows_by_id.find(id);
        if (row == rows_by_id.end()) {
            skipped.push_back(skip(id, "notFound", "The session no longer exists"));
            continue;
        }
        // Built from the current row, not from the preview, so a session that became active since
        // then yields no target.
        auto target = target_from_session(*row->second);
        if (!target) {
            skipped.push_back(skip(id, "notInactive", "The session is no longer an inactive isolated session"));
            continue;
        }
        if (*reattach && worktree::same_checkout_path((*reattach)->path, target->worktree_path)) {
            skipped.push_back(skip(id, "reattachWorkspace", "This checkout is reserved for the session being opened"));
            continue;
        }
        CleanupCandidateIdentity const& shown = identity->second;
        // The row may now point to another branch or directory than the user was shown; consent
        // covered only the old one.
        if (shown.branch != target->branch || !worktree::same_checkout_path(shown.project_path, target->project_path) ||
            !worktree::same_checkout_path(shown.worktree_path, target->worktree_path)) {
            skipped.push_back(skip(id, "identityChanged", "The session checkout identity changed after the preview"));
            continue;
        }
        if (protected_ids.contains(id) || snapshot->was_open.contains(id) || snapshot->lifecycle_claims.contains(id) ||
            snapshot->live.contains(id)) {
            skipped.push_back(skip(id, "protectedSession", "The session is open or registered in the current app"));
            continue;
        }
        // Either entry is enough to keep the session, even when it is not listed as live.
        if (snapshot->handle_ids.contains(id) || snapshot->recovery_ids.contains(id)) {
            skipped.push_back(skip(id, "processOwned", "The session still has process ownership and was kept"));
            continue;
        }
        auto managed = is_orchestration_managed_session_id(*state.db, id);
        if (!managed) return std::unexpected(managed.error());
        if (*managed) {
            skipped.push_back(skip(id, "managedSession", "The session belongs to an orchestration run"));
            continue;
        }
        // The session itself may be free while another one uses the same checkout; this looks at
        // stored rows, the next check at live sessions.
        if (has_other_durable_owner(snapshot->rows, *target)) {
            skipped.push_back(skip(id, "duplicateOwner", "Another durable session row references this checkout"));
            continue;
        }
        if (has_other_live_owner(snapshot->rows, snapshot->live, *target)) {
            skipped.push_back(skip(id, "activeOwner", "Another active session owns this checkout"));
            continue;
        }
        auto guarded = worktree::reject_unsupervised_session_mutation(*state.db, id);
        // Runs only if the session check passed, so the skip carries the text of the first
        // refusal.
        if (guarded) guarded = worktree::reject_unsupervised_git_mutation(*state.db, target->project_path);
        if (!guarded) {
            skipped.push_back(skip(id, "integrationOwned", guarded.error()));
            continue;
        }
        if (auto absent = ensure_candidate_workspace_writers_absent(services.pool, state, services.terminals, *target);
            !absent) {
            skipped.push_back(skip(id, "workspaceWriter", absent.error()));
            continue;
        }
        // Removing a checkout on another filesystem would delete data without helping the
        // destination volume.
        if (!worktree::same_filesystem(first.destination_path, target->worktree_path, services.volumes)) {
            skipped.push_back(
                skip(id, "differentFilesystem", "This checkout would not free space on the required filesystem"));
            continue;
        }
        // The earlier id in the request wins. Without this the second pick would find its checkout
        // already gone.
        bool duplicate = std::any_of(selection.begin(), selection.end(), [&](CleanupTarget const& s) {
            return worktree::same_checkout_path(s.worktree_path, target->worktree_path);
        });
        if (duplicate) {
            skipped.push_back(skip(id, "duplicateCheckout", "Another selected session references the same checkout"));
            continue;
        }
        selection.push_back(std::move(*target));
    }

    // The guard moves into the task together with the selection, so the lock stays held from the
    // checks above through the last removal.
    auto removal = run_on_own_task(
        services.pool, [guard = std::move(*guard), destination = std::filesystem::path(first.destination_path),
                        selection = std::move(selection), before = first.available_bytes,
                        required = first.required_bytes, &volumes = services.volumes]() mutable {
            // The guard is given up on the next line, before the result is handed back, so the
            // notifications and the final check run without the lock.
            RemovalOutcome out = remove_selected(destination, selection, before, required, volumes);
            { auto released = std::move(guard); }
            return out;
        });
    if (!removal) return std::unexpected("Disk cleanup task failed: " + removal.error());
    // Skips from judging come first, then those from removal.
    skipped.insert(skipped.end(), removal->skipped.begin(), removal->skipped.end());
    if (state.project_context_manager)
        for (auto const& project : removal->touched_projects)
            state.project_context_manager->note_repository_event(RepositoryEventKind::WorktreeChange, project);

    // Repeats the admission's disk check with the same request values, so the reported free space
    // and verdict describe the volume after the removals.
    auto final_check = run_on_own_task(services.pool, [&] {
        return check_disk_space(first.debug_session_id,
                                DiskSpaceRequest{admission->project_path, admission->isolation,
                                                 request.reattach_worktree_path, request.reattach_branch,
                                                 request.required_bytes},
                                services.volumes);
    });
    if (!final_check) return std::unexpected("Final disk-space verification task failed: " + final_check.error());
    if (!*final_check) return std::unexpected(final_check->error());
    // Other programs may have filled the volume meanwhile. Going from 10 GB to 8 GB reports 0,
    // where the unsigned subtraction would wrap to a huge number.
    std::uint64_t reclaimed =
        removal->free_bytes > first.available_bytes ? removal->free_bytes - first.available_bytes : 0;
    // Filled by position, so the values must follow the field order of the struct; swapping two
    // byte counts would still compile.
    return SessionDiskCleanupResult{first.debug_session_id,       admission->support_session_id,
                                    (*final_check)->destination_path, (*final_check)->required_bytes,
                                    first.available_bytes,        (*final_check)->available_bytes,
                                    reclaimed,                    (*final_check)->has_enough_space,
                                    std::move(removal->removed),  std::move(skipped)};
}

}  // namespace ravel::disk_cleanup
