/*
 * Turns a Codex session into the lead of a Team by stopping its process, choosing a workspace,
 * recording that choice and resuming the same thread there. Control runs from the entry point
 * through the workspace decision to the binding and restart, and a failure after the stop goes
 * through one rollback that works from a copy of the lead taken beforehand. The live session
 * records, the process handles and the database row are shared state, so the session claim and the
 * worktree lifecycle lock are taken first. Blocking git and filesystem work runs as separate tasks
 * on the pool, so those results have two layers: the task's failure, then the operation's own.
 */
#include "session/team_lead_promotion.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/record.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/checkout_identity.h"
#include "session/ordinary_session_guard.h"
#include "session/process_restart.h"
#include "session/session_lifecycle.h"
#include "session/workspace_preparation.h"
#include "shell/command_registry.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "storage/session_workspace_restore.h"
#include "worktree/cleanup_rules.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_creation.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::json {
// Isolation and the connected flag are required because a restore cannot be judged without them.
// The other four fields are optional, since a shared workspace has no checkout path or branch to
// record.
template <>
struct RecordSpec<session::TeamLeadWorkspaceSnapshot> {
    using S = session::TeamLeadWorkspaceSnapshot;
    static constexpr std::string_view name = "TeamLeadWorkspaceSnapshot";
    static constexpr FieldSpec fields[] = {
        required<&S::isolation>("isolation"),          optional<&S::worktree_path>("worktreePath"),
        optional<&S::workspace_path>("workspacePath"), optional<&S::branch>("branch"),
        optional<&S::base_tree_sha>("baseTreeSha"),    required<&S::was_connected>("wasConnected"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::session::TeamLeadWorkspaceSnapshot)

namespace ravel::session {

namespace fs = std::filesystem;

namespace {

// Caps how many dirty paths the fallback message names. With 12 dirty paths the first 5 appear and
// the message does not say that more exist; with 3, all 3 appear.
constexpr std::size_t kDirtyPathsNamed = 5;

// An absent value, an empty string and one holding only whitespace count alike as blank.
bool lead_text_blank(std::optional<std::string> const& text) { return !text || trim(*text).empty(); }

// Replaces the whole live record or inserts it if missing, so fields changed by others since the
// caller took its copy are overwritten.
void put_lead_record(AppState& state, SessionInfo const& record) {
    state.sessions.lock()->insert_or_assign(record.id, record);
}

// Returns a copy, so the sessions lock is released before the caller looks at the record and later
// changes to the live one do not show in it.
std::optional<SessionInfo> read_lead_record(AppState& state, std::string const& session_id) {
    auto sessions = state.sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return std::nullopt;
    return it->second;
}

std::string scans_only_reason(std::string const& detail_text) {
    return fmt::format("An isolated Team worktree could not be prepared: {} The run is scans-only.", detail_text);
}

// The project context manager may be absent, in which case the change goes unreported and the
// caller carries on.
void note_worktree_change(AppState& state, std::string const& project_path) {
    if (state.project_context_manager)
        state.project_context_manager->note_repository_event(RepositoryEventKind::WorktreeChange, project_path);
}

// The Team's workspace once it is prepared.
struct TeamWorkspace {
    // The record to publish before the restart: the pre-Team one set to idle, with its workspace
    // fields replaced only when a new checkout was made.
    SessionInfo lead;
    // Set exactly when the run is scans-only; the lead then keeps its pre-Team workspace.
    std::optional<std::string> fallback_reason;
    std::optional<worktree::WorktreeInfo> created;  // the Team checkout this promotion made
};

// A failure once the promotion has begun, with the checkout that exists at that point.
struct PromotionFailure {
    std::string text;
    // Tells the rollback which checkout to sweep. Empty when none was made or when it has already
    // been removed.
    std::optional<std::string> team_created_worktree;
};

// Picks one of three results: the lead's existing worktree, a new Team checkout, or the opened
// checkout with a fallback reason. A git-level refusal downgrades the run to scans-only, while a
// failed task, or a checkout that can be neither used nor removed, fails the promotion. Nothing
// here touches the lead's live record or its row; the choice is only described in the returned
// value.
std::expected<TeamWorkspace, PromotionFailure> decide_team_workspace(agents::AppHandle const& app, AppState& state,
                                                                    SessionInfo const& pre_team,
                                                                    std::string const& team_branch) {
    TeamWorkspace out{pre_team, std::nullopt, std::nullopt};
    out.lead.status = SessionStatus::Idle;
    // A lead already in a worktree keeps it. Because created stays empty, the later steps skip the
    // database binding and a rollback will not sweep the lead's own checkout.
    if (pre_team.isolation == "worktree") return out;

    std::string const project = pre_team.project_path;
    // The outer result is the task's and ends the promotion on failure; the inner one is the
    // inspection's and only leads to scans-only. The project path is captured by value so the task
    // does not refer to this function's locals.
    auto dirty = run_on_own_task(app.pool, [project] { return worktree::workspace_dirty_paths(project); });
    if (!dirty) return std::unexpected(PromotionFailure{fmt::format("Team workspace inspection task failed: {}", dirty.error()), {}});
    if (!*dirty) {
        out.fallback_reason = scans_only_reason(dirty->error());
        return out;
    }
    // A new worktree starts from committed state, so uncommitted work in the opened checkout would
    // be missing from it. The run therefore stays where that work is.
    if (!(*dirty)->empty()) {
        std::vector<std::string> named((*dirty)->begin(),
                                       (*dirty)->begin() + std::min(kDirtyPathsNamed, (*dirty)->size()));
        out.fallback_reason = fmt::format(
            "The opened checkout has uncommitted work ({}); Team runs scans-only there so no changes are left behind.",
            join(named, ", "));
        return out;
    }

    auto created = run_on_own_task(app.pool, [project, team_branch] {
        return worktree::create_worktree(project, team_branch, std::nullopt);
    });
    if (!created) return std::unexpected(PromotionFailure{fmt::format("Team worktree task failed: {}", created.error()), {}});
    if (!*created) {
        out.fallback_reason = scans_only_reason(detail(created->error()));
        return out;
    }
    worktree::WorktreeInfo const checkout = **created;
    // The opened project may lie below the repository root, so its counterpart inside the new
    // checkout has to be worked out before the lead can be placed there.
    auto mapped = run_on_own_task(app.pool, [project, path = checkout.path] {
        return worktree::resolve_worktree_project_path(project, path);
    });
    std::optional<std::string> mapping_error;
    if (!mapped) {
        mapping_error = fmt::format("Team workspace path task failed: {}", mapped.error());
    } else if (!*mapped) {
        mapping_error = mapped->error();
    }
    // Both layers of failure end up here, and by now the checkout exists on disk. It is swept at
    // once, before any record names it. If that works the run falls back to scans-only; if not,
    // the path travels with the failure so the rollback tries the sweep again.
    if (mapping_error) {
        if (auto swept = sweep_team_created_worktree_after_restore(app.pool, state, project, checkout.path); !swept)
            return std::unexpected(PromotionFailure{
                fmt::format("The Team checkout could not preserve the opened project path: {}. Initial cleanup failed: {}",
                            *mapping_error, swept.error()),
                checkout.path});
        out.fallback_reason =
            fmt::format("The Team checkout could not preserve the opened project path: {} The run is scans-only.",
                        *mapping_error);
        return out;
    }
    // The checkout root and the effective workspace are kept apart: the first identifies what to
    // sweep later, the second is where the project sits inside it. The head commit at creation
    // becomes the baseline.
    out.lead.isolation = "worktree";
    out.lead.worktree_path = checkout.path;
    out.lead.workspace_path = **mapped;
    out.lead.branch = checkout.branch;
    out.lead.base_tree_sha = checkout.head_sha;
    out.created = checkout;
    return out;
}

// The binding and restart once the Team's workspace is known.
std::expected<SessionInfo, PromotionFailure> bind_and_restart(agents::AppHandle const& app, AppState& state,
                                                             TeamWorkspace const& team, std::string const& thread_id,
                                                             std::string standing_contract,
                                                             agents::AdapterRegistry const& adapters) {
    // Taken once so that whichever step below fails, the rollback learns of the new checkout. It
    // is empty when the lead kept its own worktree or runs scans-only.
    std::optional<std::string> const created_path =
        team.created ? std::optional<std::string>(team.created->path) : std::nullopt;
    auto fail = [&](std::string text) { return std::unexpected(PromotionFailure{std::move(text), created_path}); };
    std::string const& lead_id = team.lead.id;
    // The row is written before the live record and the restart, so the stored session already
    // names the checkout when a process starts in it. Without a new checkout the row still
    // describes the right workspace and needs no write.
    if (team.created) {
        if (!state.db) return fail("Could not durably bind the Team worktree to its lead: the database is unavailable");
        if (auto bound = set_session_worktree(*state.db, lead_id, "worktree", team.created->path, team.created->branch);
            !bound)
            return fail(fmt::format("Could not durably bind the Team worktree to its lead: {}", bound.error().message()));
        if (auto saved = set_session_base_tree_sha(*state.db, lead_id, team.created->head_sha); !saved)
            return fail(fmt::format("Could not durably save the Team worktree baseline: {}", saved.error().message()));
        note_worktree_change(state, team.lead.project_path);
    }
    // The resume call receives the session id rather than the record, so the chosen workspace must
    // be in the live record beforehand.
    put_lead_record(state, team.lead);
    if (auto restarted = resume_session_process_inner(app, state, lead_id, thread_id, std::move(standing_contract),
                                                      RestartSwitches{false, true, true}, adapters);
        !restarted)
        return fail(fmt::format("Team startup could not restart the lead with its standing contract: {}",
                                restarted.error()));
    // The restart may have updated the record, so the result is read afresh instead of returning
    // the copy published above. A record that has vanished counts as a failure and triggers the
    // rollback.
    auto lead = read_lead_record(state, lead_id);
    if (!lead) return fail("Team lead disappeared after restart.");
    return *lead;
}

// The lead's pre-Team workspace and thread back (the restore of a failed
// promotion).
std::expected<void, std::string> restore_original_team_lead_preparation_claimed(
    agents::AppHandle const& app, AppState& state, SessionInfo const& pre_team, std::string const& thread_id,
    agents::AdapterRegistry const& adapters) {
    // Works in the order row, live record, process. If the row cannot be restored the function
    // stops there, leaving the live record as it was, and the caller then leaves the Team checkout
    // in place.
    if (!state.db) return std::unexpected(std::string("Could not restore the pre-Team workspace: the database is unavailable"));
    if (auto restored = restore_session_workspace_exact(*state.db, pre_team.id, pre_team.isolation,
                                                        pre_team.worktree_path, pre_team.branch, pre_team.base_tree_sha);
        !restored)
        return std::unexpected(fmt::format("Could not restore the pre-Team workspace: {}", restored.error().message()));
    // The process has been stopped, so the record goes back as idle even if the lead was connected
    // before; the restart below is what brings a connected lead back.
    SessionInfo idle = pre_team;
    idle.status = SessionStatus::Idle;
    put_lead_record(state, idle);
    // A lead that was idle before the promotion gets its workspace back but no new process. The
    // resume passes no standing contract, so the thread does not carry on under the Team's terms.
    if (pre_team.status == SessionStatus::Connected) {
        if (auto restarted = resume_session_process_inner(app, state, pre_team.id, thread_id, std::nullopt,
                                                          RestartSwitches{false, false, true}, adapters);
            !restarted)
            return std::unexpected(fmt::format("The pre-Team Codex thread could not be restarted: {}", restarted.error()));
    }
    if (!read_lead_record(state, pre_team.id))
        return std::unexpected(std::string("Team lead disappeared after preparation rollback."));
    return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> durable_codex_thread_id(AppState& state,
                                                                               std::string const& session_id) {
    // The live id is copied inside its own scope so that the lock is gone before the database is
    // read. A live value such as "  " is treated as missing and the stored id is consulted.
    std::optional<std::string> live;
    {
        auto ids = state.cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end()) live = it->second;
    }
    if (!lead_text_blank(live)) return live;
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto stored = get_cli_session_id(*state.db, session_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (!lead_text_blank(*stored)) return *stored;
    // Having no id is a successful answer holding an empty optional, distinct from a storage
    // error, so callers must test both layers.
    return std::optional<std::string>();
}

// The handle is moved out and erased under the lock but shut down after its release, so a slow
// teardown does not hold up other users of the handle map. Without a handle it does nothing, which
// lets the rollback call it whether or not the restart got as far as registering one. A failed
// teardown is logged and not returned, so callers go on regardless.
void stop_team_session_process(agents::AppHandle const& app, AppState& state, std::string const& session_id,
                               std::string_view role) {
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = state.process_handles.lock();
        if (auto it = handles->find(session_id); it != handles->end()) {
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    if (!handle) return;
    if (auto stopped = shutdown_handle_isolated(app.pool, session_id, std::move(handle)); !stopped)
        spdlog::warn("[team] {} {} teardown did not settle cleanly: {}", role, session_id, stopped.error());
}

TeamLeadWorkspaceSnapshot TeamLeadWorkspaceSnapshot::from_session(SessionInfo const& session) {
    return TeamLeadWorkspaceSnapshot{session.isolation,     session.worktree_path, session.workspace_path,
                                     session.branch,        session.base_tree_sha,
                                     session.status == SessionStatus::Connected};
}

// Checks consistency without changing anything. For a worktree snapshot at /w/a, a workspace of
// /w/a/sub passes and /w/b is refused. An isolation value other than "worktree" or "shared" is an
// error rather than being given a default.
std::expected<void, std::string> validate_team_lead_workspace_snapshot(
    std::string const& project_path, TeamLeadWorkspaceSnapshot const& snapshot,
    std::optional<std::string> const& team_created_worktree) {
    if (snapshot.isolation == "worktree") {
        if (!snapshot.worktree_path)
            return std::unexpected(std::string("The pre-Team worktree snapshot has no checkout path."));
        if (!snapshot.workspace_path)
            return std::unexpected(std::string("The pre-Team worktree snapshot has no effective workspace path."));
        if (!worktree::has_path_prefix(*snapshot.workspace_path, *snapshot.worktree_path))
            return std::unexpected(std::string("The pre-Team effective workspace is outside its saved worktree."));
        // If the supposed Team checkout is the lead's own earlier one, sweeping it would delete
        // the workspace that is about to be restored.
        if (team_created_worktree && same_worktree_path(*team_created_worktree, *snapshot.worktree_path))
            return std::unexpected(std::string("Rollback refused to remove the lead's pre-existing worktree."));
        return {};
    }
    if (snapshot.isolation == "shared") {
        if (snapshot.worktree_path || snapshot.branch)
            return std::unexpected(std::string("The pre-Team shared workspace snapshot contains worktree identity."));
        // A shared snapshot may omit its workspace path; when present it must be the project
        // itself, not a directory below it.
        if (snapshot.workspace_path && !same_worktree_path(*snapshot.workspace_path, project_path))
            return std::unexpected(std::string("The pre-Team shared workspace snapshot points outside the project."));
        return {};
    }
    return std::unexpected(fmt::format("Unknown pre-Team isolation mode `{}`.", snapshot.isolation));
}

std::expected<void, std::string> validate_team_created_worktree_cleanup_target(
    SessionInfo const& current_session, std::optional<std::string> const& team_created_worktree) {
    // With no Team checkout there is nothing to remove, so the check passes. Otherwise the marker
    // must match the lead's present worktree, which means this has to run before the lead is
    // restored to its old one.
    if (!team_created_worktree) return {};
    if (current_session.isolation == "worktree" && current_session.worktree_path &&
        same_worktree_path(*current_session.worktree_path, *team_created_worktree))
        return {};
    return std::unexpected(
        std::string("Rollback refused a Team-created worktree marker that does not match the lead's current checkout."));
}

// Ownership is looked up in the live records first and in the database only if none of them claims
// the path. Being unable to check counts as failure, not as unowned, so the checkout stays. The
// lead must therefore have been moved off the checkout before this is called.
std::expected<void, std::string> sweep_team_created_worktree_after_restore(TaskPool& pool, AppState& state,
                                                                           std::string const& project_path,
                                                                           std::string const& worktree_path) {
    bool owned = false;
    {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions)
            if (info.worktree_path && same_worktree_path(*info.worktree_path, worktree_path)) owned = true;
    }
    if (!owned) {
        if (!state.db) return std::unexpected(std::string("Could not verify Team worktree ownership: the database is unavailable"));
        auto stored = database_worktree_has_owner(*state.db, std::nullopt, worktree_path, false);
        if (!stored) return std::unexpected(fmt::format("Could not verify Team worktree ownership: {}", stored.error()));
        owned = *stored;
    }
    if (owned)
        return std::unexpected(std::string("The Team-created worktree still has a session owner after lead restoration."));
    // The caller holds the worktree lifecycle lock, so the sweep takes only
    // the repository write mutex.
    auto swept = run_on_own_task(pool, [project_path, worktree_path] {
        return worktree::sweep_worktree_with_lifecycle_held(project_path, worktree_path);
    });
    if (!swept) return std::unexpected(fmt::format("Team worktree cleanup task failed: {}", swept.error()));
    bool removed = *swept == worktree::WorktreeSweepOutcome::Removed;
    // A skipped sweep is accepted only when the path is already gone. The link itself is examined
    // instead of its target, so a dangling symlink still counts as present. The not-found error is
    // the expected sign of absence; other errors leave the question open and fail the call.
    if (*swept == worktree::WorktreeSweepOutcome::Skipped) {
        std::error_code ec;
        bool const present = fs::exists(fs::symlink_status(worktree_path, ec));
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(fmt::format("Could not verify Team worktree absence: {}", os_error_text(ec)));
        removed = !present;
    }
    if (!removed)
        return std::unexpected(fmt::format("The Team-created worktree could not be reclaimed safely ({}).",
                                           worktree::outcome_name(*swept)));
    // Reported only once the checkout is known to be gone, so project context is not told of a
    // removal that failed.
    note_worktree_change(state, project_path);
    return {};
}

// The process is stopped first because it may be running in the checkout to be swept. A sweep
// failure X after an original error E gives "E Rollback incomplete: Team worktree cleanup failed:
// X"; with a complete undo, E comes back unchanged.
std::string rollback_failed_team_lead_preparation_claimed(agents::AppHandle const& app, AppState& state,
                                                          std::string error, SessionInfo const& pre_team_session,
                                                          std::string const& thread_id,
                                                          std::optional<std::string> const& team_created_worktree,
                                                          agents::AdapterRegistry const& adapters) {
    stop_team_session_process(app, state, pre_team_session.id, "lead");
    std::vector<std::string> failures;
    if (auto restored = restore_original_team_lead_preparation_claimed(app, state, pre_team_session, thread_id, adapters);
        !restored) {
        // The sweep is tied to a successful restore, since until then the lead's row or record may
        // still name the Team checkout. The list therefore holds at most one entry.
        failures.push_back(fmt::format("lead restore failed: {}", restored.error()));
    } else if (team_created_worktree) {
        if (auto swept = sweep_team_created_worktree_after_restore(app.pool, state, pre_team_session.project_path,
                                                                   *team_created_worktree);
            !swept)
            failures.push_back(fmt::format("Team worktree cleanup failed: {}", swept.error()));
    }
    if (failures.empty()) return error;
    return fmt::format("{} Rollback incomplete: {}", error, join(failures, "; "));
}

// Failures before the process is stopped return directly and leave the lead as it was; later ones
// go through the rollback lambda. That lambda runs while the claim and the lock are still held,
// because the return value is built before the locals are destroyed.
std::expected<TeamLeadPreparation, std::string> prepare_codex_team_lead(agents::AppHandle const& app, AppState& state,
                                                                        std::string const& lead_session_id,
                                                                        std::string const& team_branch,
                                                                        std::string standing_contract,
                                                                        agents::AdapterRegistry const& adapters) {
    // Claim, lock, and no supervised integration owning the lead.
    auto claim = claim_session_lifecycle(state, lead_session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto allowed = reject_ordinary_session_repository_mutation(state, lead_session_id); !allowed)
        return std::unexpected(std::move(allowed.error()));

    // The lead may lead; its thread is durable; its process stops.
    auto found = read_lead_record(state, lead_session_id);
    if (!found) return std::unexpected(std::string("Team lead session not found."));
    // A copy, not a reference into the live map: the live status is set to idle below, and the
    // rollback needs the original status to know whether to restart the process.
    SessionInfo const pre_team = *found;
    if (pre_team.agent_id != agents::AgentId::Codex)
        return std::unexpected(std::string("Only a Codex session can become a Team lead."));
    if (pre_team.status != SessionStatus::Connected && pre_team.status != SessionStatus::Idle)
        return std::unexpected(std::string("The Team lead must be connected and idle before startup."));
    TeamLeadWorkspaceSnapshot const snapshot = TeamLeadWorkspaceSnapshot::from_session(pre_team);
    auto thread = durable_codex_thread_id(state, lead_session_id);
    if (!thread) return std::unexpected(std::move(thread.error()));
    // Both the restart and the rollback resume this thread, so its id has to be known before the
    // process is stopped.
    if (!*thread)
        return std::unexpected(std::string(
            "The Codex thread id is not durable yet. Wait for the session to finish connecting and retry."));
    std::string const thread_id = **thread;
    // A connected record without a handle is contradictory and is refused. An idle lead without
    // one is accepted, and the stop below then does nothing.
    bool const has_handle = state.process_handles.lock()->contains(lead_session_id);
    if (!has_handle && pre_team.status == SessionStatus::Connected)
        return std::unexpected(std::string("The connected Team lead has no live process handle."));
    stop_team_session_process(app, state, lead_session_id, "worker");

    // From here every failure is undone.
    auto rollback = [&](PromotionFailure failure) {
        return std::unexpected(rollback_failed_team_lead_preparation_claimed(
            app, state, std::move(failure.text), pre_team, thread_id, failure.team_created_worktree, adapters));
    };

    // Idle, and the origin branch.
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(lead_session_id); it != sessions->end()) it->second.status = SessionStatus::Idle;
    }
    std::string const project = pre_team.project_path;
    // A failed worktree listing or a missing main entry just leaves the origin branch empty; only
    // a failure of the task itself undoes the promotion.
    auto origin = run_on_own_task(app.pool, [project]() -> std::optional<std::string> {
        auto listed = worktree::list_worktrees_checked(project);
        if (!listed) return std::nullopt;
        for (auto const& entry : *listed)
            if (entry.is_main) return entry.branch;
        return std::nullopt;
    });
    if (!origin) return rollback(PromotionFailure{fmt::format("Team origin-branch task failed: {}", origin.error()), {}});

    // The Team's workspace; 13-16. bound and restarted.
    auto team = decide_team_workspace(app, state, pre_team, team_branch);
    if (!team) return rollback(std::move(team.error()));
    auto lead = bind_and_restart(app, state, *team, thread_id, std::move(standing_contract), adapters);
    if (!lead) return rollback(std::move(lead.error()));

    // The lock goes first; the claim when the promotion ends.
    { auto released = std::move(*guard); }
    // A new checkout gives scans_only false and team_created_worktree true, the lead's own
    // worktree gives false for both, and a dirty opened checkout gives true and false.
    return TeamLeadPreparation{std::move(*lead),     snapshot, team->fallback_reason, *origin,
                               team->fallback_reason.has_value(), team->created.has_value()};
}

}  // namespace ravel::session
