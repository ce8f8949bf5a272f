/*
 * Decides whether a cleanup request may proceed and gathers the facts by which sessions are later
 * judged. admit_cleanup_request runs its gates one after another and stops at the first refusal,
 * handing later checks the normalised values of earlier ones. validate_support_session can also be
 * called by itself, so a caller can repeat it once time has passed. take_session_snapshot copies
 * the stored rows and the in-memory registries, so that judging candidates needs none of their
 * locks.
 */
#include "disk_cleanup/cleanup_context.h"

#include "app_state/app_state.h"
#include "core/text.h"
#include "disk_cleanup/preview_registry.h"
#include "storage/session_queries.h"
#include "worktree/repository_identity.h"

namespace ravel::disk_cleanup {

std::expected<CleanupAdmission, std::string> admit_cleanup_request(DiskCleanupServices const& services,
                                                                   DiskCleanupRequest const& request) {
    // The checked id, not the raw request text, is what the gates and the disk check below use.
    auto id = validate_debug_session_id(request.debug_session_id);
    if (!id) return std::unexpected(id.error());
    if (auto active = services.previews.ensure_cleanup_recovery_lease_active(*id); !active)
        return std::unexpected(active.error());
    if (auto ready = ensure_startup_recovery_complete(services.state); !ready) return std::unexpected(ready.error());
    if (auto renderer_only = ensure_renderer_only_debug_session(services.state, *id); !renderer_only)
        return std::unexpected(renderer_only.error());
    auto isolation = worktree::normalized_isolation(request.isolation);
    if (!isolation) return std::unexpected(isolation.error());
    auto project = worktree::canonical_existing_directory(request.project_path, "projectPath");
    if (!project) return std::unexpected(project.error());
    // The canonical path as text, shared by the target check, the disk check and the support
    // session check, so that all of them judge the same directory. It is moved into the result
    // only after the last of them.
    std::string project_text = utf8_lossy(project->native());
    auto target = worktree::validate_cleanup_reattach_target(project_text, *isolation, request.reattach_worktree_path,
                                                             request.reattach_branch);
    if (!target) return std::unexpected(target.error());
    // This measurement travels in the admission, where a later step can take it as the figure from
    // before any removal.
    auto check = check_disk_space(*id,
                                  DiskSpaceRequest{project_text, *isolation, request.reattach_worktree_path,
                                                   request.reattach_branch, request.required_bytes},
                                  services.volumes);
    if (!check) return std::unexpected(check.error());
    auto support = validate_support_session(services.state, request.support_session_id, project_text);
    if (!support) return std::unexpected(support.error());
    return CleanupAdmission{std::move(project_text), std::move(*isolation), std::move(*target), std::move(*check),
                            std::move(*support)};
}

std::expected<std::optional<std::string>, std::string> validate_support_session(
    AppState& state, std::optional<std::string> const& support_session_id, std::string const& project_path) {
    // A blank id counts as absent and succeeds with an empty optional; an error is returned only
    // for an id that was really given.
    if (!support_session_id || trim(*support_session_id).empty()) return std::optional<std::string>();
    std::string id(trim(*support_session_id));
    {
        // The scope ends the session lock before the handle lock is taken, so this function never
        // holds both and sets no lock order between them.
        auto sessions = state.sessions.lock();
        auto it = sessions->find(id);
        if (it == sessions->end())
            return std::unexpected(std::string("supportSessionUnavailable: the support session is no longer registered"));
        // Of the session states, only Connected and Idle are accepted.
        if (it->second.status != SessionStatus::Connected && it->second.status != SessionStatus::Idle)
            return std::unexpected(
                std::string("supportSessionUnavailable: the support session is not connected or idle"));
        if (!worktree::same_checkout_path(it->second.project_path, project_path))
            return std::unexpected(
                std::string("supportSessionProjectMismatch: the support session belongs to a different project"));
    }
    auto handles = state.process_handles.lock();
    // A registered session is not enough: its process handle must exist, be non-null and report a
    // running process.
    auto it = handles->find(id);
    if (it == handles->end() || !it->second || !it->second->is_running())
        return std::unexpected(
            std::string("supportSessionUnavailable: the support session no longer has a live agent process"));
    return std::optional<std::string>(std::move(id));
}

// The parts are read one after another, not at one instant, so a session may change between two
// reads. A caller that needs them to agree must keep such changes out itself. Any failed read
// drops the whole snapshot, so no candidate is judged by half of the facts.
std::expected<SessionSnapshot, std::string> take_session_snapshot(AppState& state) {
    SessionSnapshot snapshot;
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    snapshot.rows = std::move(*rows);
    auto was_open = list_was_open_session_ids(*state.db);
    if (!was_open) return std::unexpected(was_open.error().message());
    snapshot.was_open.insert(was_open->begin(), was_open->end());
    // Copied inside the callback, because the claims are only lent to it.
    snapshot.lifecycle_claims = state.lifecycle_claims.with([](auto const& claims) {
        return SessionIdSet(claims.begin(), claims.end());
    });
    {
        auto sessions = state.sessions.lock();
        // Keeps just the status and the worktree path of each live session.
        for (auto const& [id, info] : *sessions) snapshot.live.emplace(id, LiveSessionEntry{info.status, info.worktree_path});
    }
    {
        auto handles = state.process_handles.lock();
        // Only the ids are kept, whether or not the handle is null or its process still runs: a
        // mere entry counts as ownership.
        for (auto const& [id, handle] : *handles) snapshot.handle_ids.insert(id);
    }
    auto recovering = recovery_session_ids(state);
    if (!recovering) return std::unexpected(recovering.error());
    snapshot.recovery_ids = std::move(*recovering);
    return snapshot;
}

}  // namespace ravel::disk_cleanup
