/*
 * Builds the list of removable checkouts by narrowing it in stages. The request is admitted, the
 * sessions are snapshotted, and the rows pass through a chain of exclusion rules. Writer proofs
 * under the lifecycle lock come next, then git proofs and sizing on a pool task. Each stage hands
 * only its survivors to the next, and what is left is sorted, totalled and stored with the
 * request's settled facts behind a token. An unsuitable checkout drops out silently or with a log
 * line, while a failed step ends the whole preview.
 */
#include "disk_cleanup/cleanup_preview.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "disk_cleanup/preview_registry.h"
#include "disk_cleanup/writer_absence.h"
#include "process/absence_proofs.h"
#include "runtime/own_task.h"
#include "storage/orchestration_ownership.h"
#include "worktree/integration_guard.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_roots.h"

namespace ravel::disk_cleanup {

namespace {

// The sets are passed by pointer so that testing one id against several of them copies none.
bool in_any(std::string const& id, std::initializer_list<SessionIdSet const*> sets) {
    return std::any_of(sets.begin(), sets.end(), [&](SessionIdSet const* s) { return s->contains(id); });
}

// The targets the selection rules let through, in row order; an orchestration
// lookup that fails fails the preview.
std::expected<std::vector<CleanupTarget>, std::string> select_preview_targets(
    DiskCleanupServices const& services, CleanupAdmission const& admission, SessionIdSet const& open_ids,
    SessionSnapshot const& snapshot) {
    Database& db = *services.state.db;
    std::vector<CleanupTarget> accepted;
    for (auto const& row : snapshot.rows) {
        auto target = target_from_session(row);
        if (!target) continue;
        // The checkout this recovery is about to reattach must never be offered for removal,
        // whichever session row records it.
        if (admission.reattach_target &&
            worktree::same_checkout_path(admission.reattach_target->path, target->worktree_path))
            continue;
        std::string const& id = target->session_id;
        // One sign of use is enough to leave a session out. The live registry is a map rather than
        // an id set, so it is tested on its own.
        if (in_any(id, {&open_ids, &snapshot.was_open, &snapshot.lifecycle_claims, &snapshot.handle_ids,
                        &snapshot.recovery_ids}) ||
            snapshot.live.contains(id))
            continue;
        if (has_other_durable_owner(snapshot.rows, *target) || has_other_live_owner(snapshot.rows, snapshot.live, *target))
            continue;
        // A failed lookup cannot be read as "not managed", so it ends the preview; a plain yes
        // only drops this row.
        auto managed = is_orchestration_managed_session_id(db, id);
        if (!managed) return std::unexpected(managed.error());
        if (*managed) continue;
        // Here a refusal, whatever its cause, only drops the row. The session and its project are
        // asked separately, and both must allow the change.
        if (!worktree::reject_unsupervised_session_mutation(db, id) ||
            !worktree::reject_unsupervised_git_mutation(db, target->project_path))
            continue;
        // Removing a checkout on another volume would free nothing where the space is short.
        if (!worktree::same_filesystem(admission.check.destination_path, target->worktree_path, services.volumes))
            continue;
        // Paths are compared as checkouts, not as text, so two spellings of one directory are not
        // offered, or counted in the total, twice. The earlier row keeps its place.
        bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](CleanupTarget const& a) {
            return worktree::same_checkout_path(a.worktree_path, target->worktree_path);
        });
        if (duplicate) continue;
        accepted.push_back(std::move(*target));
    }
    return accepted;
}

}  // namespace

std::expected<SessionDiskCleanupPreview, std::string> preview_session_disk_cleanup_inner(
    DiskCleanupServices const& services, DiskCleanupRequest const& request) {
    auto admission = admit_cleanup_request(services, request);
    if (!admission) return std::unexpected(admission.error());
    // These normalised ids serve twice: they exclude sessions here, and they are stored in the
    // capability as part of what the preview answered.
    SessionIdSet const open_ids = normalize_session_ids(request.open_session_ids);
    auto snapshot = take_session_snapshot(services.state);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto targets = select_preview_targets(services, *admission, open_ids, *snapshot);
    if (!targets) return std::unexpected(targets.error());

    // No writer may remain; the lifecycle lock is held only for these proofs.
    std::vector<CleanupTarget> unwritten;
    {
        auto guard = worktree::acquire_worktree_lifecycle_guard(services.state);
        if (!guard) return std::unexpected(guard.error());
        for (auto& target : *targets) {
            auto absent = ensure_candidate_workspace_writers_absent(services.pool, services.state, services.terminals, target);
            if (!absent) {
                // The target is moved only after this branch, so its id is still readable for the
                // log.
                spdlog::info("[disk-cleanup] excluded preview candidate {} because a workspace writer remains: {}",
                             target.session_id, absent.error());
                continue;
            }
            unwritten.push_back(std::move(target));
        }
    }

    // The task owns its list through the move, and it starts after the lifecycle lock is released,
    // so slow git calls and directory walks do not hold up other worktree work. Sizing comes last
    // so that only checkouts that passed both proofs are walked. A size that cannot be read drops
    // the candidate rather than counting it as zero.
    auto measured = run_on_own_task(services.pool, [targets = std::move(unwritten)] {
        std::vector<SessionDiskCleanupCandidate> out;
        for (auto const& t : targets) {
            if (!pid_tracker::prove_session_process_absent(t.session_id)) continue;
            if (!candidate_is_still_redundant(t)) continue;
            auto size = worktree::directory_size_without_links(t.worktree_path);
            if (!size) continue;
            out.push_back({t.session_id, t.name, t.project_path, t.worktree_path, t.branch, *size});
        }
        return out;
    });
    if (!measured) return std::unexpected("Disk cleanup preview task failed: " + measured.error());
    auto candidates = std::move(*measured);
    // The id breaks ties, so equal sizes come out in a steady order: b with 5 bytes, c with 9 and
    // a with 5 become c, a, b.
    std::stable_sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
        if (a.estimated_bytes != b.estimated_bytes) return a.estimated_bytes > b.estimated_bytes;
        return a.session_id < b.session_id;
    });

    std::uint64_t reclaimable = 0;
    std::map<std::string, CleanupCandidateIdentity> identities;
    for (auto const& c : candidates) {
        // Saturating addition keeps a huge total at the maximum; a wrapped sum would look small
        // and turn the verdict below around.
        reclaimable = worktree::saturating_add(reclaimable, c.estimated_bytes);
        identities.emplace(c.session_id, CleanupCandidateIdentity{c.project_path, c.worktree_path, c.branch});
    }
    SessionDiskSpaceCheck const& check = admission->check;
    // The figures come from the admission, not the raw request, whose required bytes may be
    // absent. The initialiser is positional and has neighbouring members of like type, so its
    // order must follow the struct. The identities are moved away here; the candidates stay intact
    // for the answer.
    auto token = services.previews.store_cleanup_preview_capability(CleanupPreviewCapability{
        check.debug_session_id, admission->project_path, admission->isolation, check.destination_path,
        admission->support_session_id, admission->reattach_target, services.previews.now(), open_ids,
        std::move(identities), check.required_bytes});
    if (!token) return std::unexpected(token.error());
    // With 4 bytes free, 10 required and candidates of 5 and 3, reclaimable is 8 and 4 + 8 = 12
    // covers the need, so the answer is true.
    bool const enough = worktree::saturating_add(check.available_bytes, reclaimable) >= check.required_bytes;
    return SessionDiskCleanupPreview{check.debug_session_id, admission->support_session_id, std::move(*token),
                                     check.destination_path, check.available_bytes, check.required_bytes, reclaimable,
                                     enough, std::move(candidates)};
}

}  // namespace ravel::disk_cleanup
