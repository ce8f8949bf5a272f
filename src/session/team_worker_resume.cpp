#include "session/team_worker_resume.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/persisted_session_info.h"
#include "session/process_restart.h"
#include "session/session_lifecycle.h"
#include "shell/command_registry.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "storage/session_workspace_restore.h"
#include "storage/team_store.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace {

bool worker_text_present(std::optional<std::string> const& text) { return text && !trim(*text).empty(); }

std::optional<SessionInfo> live_record_of(AppState& state, std::string const& session_id) {
    auto sessions = state.sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> store_lifecycle(AppState& state, std::string const& session_id,
                                                 std::string_view status) {
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto stored = update_session_lifecycle(*state.db, session_id, status, true);
    if (!stored) return std::unexpected(stored.error().message());
    return {};
}

// The policy (and multi-agent) update of a live handle, asked for under the
// handles' lock and run after it is released.
struct PendingCodexUpdates {
    bool found = false;
    std::optional<agents::DetachedWork<void>> multi_agent;
    std::optional<agents::DetachedWork<void>> policy;
};

PendingCodexUpdates request_codex_updates(AppState& state, std::string const& session_id,
                                          std::optional<bool> multi_agent, agents::CodexSessionPolicy const& policy) {
    PendingCodexUpdates out;
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    if (it == handles->end() || !it->second) return out;
    out.found = true;
    if (multi_agent) out.multi_agent = it->second->detached_set_codex_multi_agent(*multi_agent);
    out.policy = it->second->detached_set_codex_policy(policy);
    return out;
}

// Takes a live handle out and stops it (the stale or rebuilt worker's).
void take_and_stop(agents::AppHandle const& app, AppState& state, std::string const& session_id) {
    stop_team_session_process(app, state, session_id, "worker");
}

// The body of a worker resume, under the claim.
std::expected<std::pair<SessionInfo, bool>, std::string> restart_worker(agents::AppHandle const& app, AppState& state,
                                                                        std::string const& session_id,
                                                                        TeamWorkerResume const& resume,
                                                                        RolloutProbe const& rollout_exists,
                                                                        agents::AdapterRegistry const& adapters) {
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    PersistedSession const* row = nullptr;
    for (auto const& candidate : *rows)
        if (candidate.id == session_id) row = &candidate;
    if (!row) return std::unexpected(fmt::format("Persisted Team worker {} was not found", session_id));

    std::optional<std::string> previous;
    if (!resume.rebuild && worker_text_present(row->cli_session_id)) previous = row->cli_session_id;
    bool rollout_missing = true;
    if (previous) {
        auto exists = run_on_own_task(app.pool, [&rollout_exists, thread = *previous] { return rollout_exists(thread); });
        if (!exists) return std::unexpected(fmt::format("Codex rollout preflight failed: {}", exists.error()));
        rollout_missing = !*exists;
    }
    auto built = run_on_own_task(app.pool, [row = *row, resume] {
        return persisted_team_worker_session(row, resume.project_path, resume.workspace_path);
    });
    if (!built) return std::unexpected(fmt::format("Persisted Team workspace task failed: {}", built.error()));
    if (!*built) return std::unexpected(std::move(built->error()));
    if (auto stored = store_lifecycle(state, session_id, "idle"); !stored) return std::unexpected(stored.error());

    state.sessions.lock()->insert_or_assign(session_id, **built);
    {
        auto flags = state.codex_multi_agent.lock();
        if (resume.multi_agent) {
            flags->insert_or_assign(session_id, true);
        } else {
            flags->erase(session_id);
        }
    }
    auto fail = [&](std::string text) {
        cleanup_failed_team_worker_resume(app, state, session_id);
        return std::unexpected(std::move(text));
    };
    if (auto restarted = resume_session_process_inner(app, state, session_id, previous, resume.worker_instructions,
                                                      RestartSwitches{false, !resume.rebuild, false}, adapters);
        !restarted)
        return fail(std::move(restarted.error()));

    std::optional<std::string> after;
    {
        auto ids = state.cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end() && worker_text_present(it->second)) after = it->second;
    }
    if (!after) {
        auto stored = get_cli_session_id(*state.db, session_id);
        if (!stored) return fail(stored.error().message());
        if (worker_text_present(*stored)) after = *stored;
    }
    bool const rebuilt = team_worker_resume_was_rebuilt(rollout_missing, previous, after);

    auto updates = request_codex_updates(state, session_id, std::nullopt, resume.policy);
    if (!updates.policy) return fail(fmt::format("Team worker {} cannot restore its Codex policy", session_id));
    if (auto set = (*updates.policy)(); !set)
        return fail(fmt::format("Team worker {} could not restore its Codex policy: {}", session_id,
                                set.error().message()));
    if (auto stored = store_lifecycle(state, session_id, "connected"); !stored) return fail(std::move(stored.error()));
    auto live = live_record_of(state, session_id);
    if (!live) return fail(fmt::format("Team worker {} disappeared after resume", session_id));
    return std::pair{std::move(*live), rebuilt};
}

}  // namespace

bool team_worker_resume_was_rebuilt(bool rollout_missing, std::optional<std::string> const& previous_thread_id,
                                    std::optional<std::string> const& thread_id_after) {
    if (rollout_missing || !previous_thread_id || !thread_id_after) return true;
    return trim(*previous_thread_id) != trim(*thread_id_after);
}

std::expected<SessionInfo, std::string> persisted_team_worker_session(PersistedSession const& row,
                                                                      std::string const& project_path,
                                                                      std::string const& workspace_path) {
    if (row.agent_id != "codex")
        return std::unexpected(fmt::format("Persisted Team worker {} is owned by {}, not Codex", row.id, row.agent_id));
    bool const shared_in_workspace =
        row.isolation == "shared" && !row.worktree_path && row.project_path == workspace_path;
    if (row.project_path != project_path && !shared_in_workspace)
        return std::unexpected(fmt::format("Persisted Team worker {} no longer matches the run project", row.id));
    auto created_at = parse_rfc3339(row.created_at);
    if (!created_at)
        return std::unexpected(fmt::format("Invalid persisted Team worker timestamp: {} is not an RFC 3339 timestamp",
                                           debug_quote(row.created_at)));
    std::optional<std::string> resolved_workspace;
    if (row.worktree_path) {
        auto mapped = worktree::resolve_worktree_project_path(row.project_path, *row.worktree_path);
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        resolved_workspace = std::move(*mapped);
    }
    std::string const& effective = resolved_workspace ? *resolved_workspace : row.project_path;
    if (effective != workspace_path)
        return std::unexpected(fmt::format("Persisted Team worker {} no longer matches the run workspace", row.id));

    SessionInfo info = session_info_from_row(row, agents::AgentId::Codex, SessionStatus::Idle, *created_at);
    info.workspace_path = std::move(resolved_workspace);
    info.team_bound = true;
    return info;
}

void cleanup_failed_team_worker_resume(agents::AppHandle const& app, AppState& state, std::string const& session_id) {
    take_and_stop(app, state, session_id);
    state.sessions.lock()->erase(session_id);
    if (state.db) (void)update_session_lifecycle(*state.db, session_id, "errored", true);
}

std::expected<std::pair<SessionInfo, bool>, std::string> resume_codex_team_worker(
    agents::AppHandle const& app, AppState& state, std::string const& session_id, TeamWorkerResume const& resume,
    RolloutProbe const& rollout_exists, agents::AdapterRegistry const& adapters) {
    // The durable binding, recorded in memory too.
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto binding = session_team_info(*state.db, session_id);
    if (!binding) return std::unexpected(binding.error().message());
    if (!*binding || (*binding)->team_run_id != resume.run_id || (*binding)->team_role != "worker")
        return std::unexpected(
            fmt::format("Session {} is not durably bound to Team run {}", session_id, resume.run_id));
    state.bind_team_worker(session_id, resume.run_id);

    // The process that may still exist.
    if (resume.rebuild) {
        auto claim = claim_session_lifecycle(state, session_id);
        if (!claim) return std::unexpected(std::move(claim.error()));
        take_and_stop(app, state, session_id);
        return restart_worker(app, state, session_id, resume, rollout_exists, adapters);
    }
    bool running = false;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        running = it != handles->end() && it->second && it->second->is_running();
    }
    if (running) {
        auto updates = request_codex_updates(state, session_id, resume.multi_agent, resume.policy);
        if (updates.multi_agent) {
            if (auto set = (*updates.multi_agent)(); !set) return std::unexpected(set.error().message());
        }
        if (!updates.policy)
            return std::unexpected(fmt::format("Live Team worker {} cannot restore its Codex policy", session_id));
        if (auto set = (*updates.policy)(); !set) return std::unexpected(set.error().message());
        auto live = live_record_of(state, session_id);
        if (!live) return std::unexpected(fmt::format("Live Team worker {} has no session row", session_id));
        return std::pair{std::move(*live), false};
    }
    take_and_stop(app, state, session_id);
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    return restart_worker(app, state, session_id, resume, rollout_exists, adapters);
}

std::expected<SessionInfo, std::string> restore_codex_team_lead_after_abort(
    agents::AppHandle const& app, AppState& state, std::string const& session_id,
    TeamLeadWorkspaceSnapshot const& snapshot, std::optional<std::string> const& team_created_worktree,
    agents::AdapterRegistry const& adapters) {
    // Claim, then the worktree lifecycle lock, both to the end.
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(std::move(guard.error()));

    // Checks that change nothing.
    auto lead = live_record_of(state, session_id);
    if (!lead) return std::unexpected(std::string("Team lead session not found during rollback."));
    if (lead->agent_id != agents::AgentId::Codex)
        return std::unexpected(std::string("Only a Codex Team lead can be restored."));
    if (lead->status == SessionStatus::Closed) return std::unexpected(std::string("A closed Team lead cannot be restored."));
    if (auto valid = validate_team_lead_workspace_snapshot(lead->project_path, snapshot, team_created_worktree); !valid)
        return std::unexpected(std::move(valid.error()));
    if (auto valid = validate_team_created_worktree_cleanup_target(*lead, team_created_worktree); !valid)
        return std::unexpected(std::move(valid.error()));
    auto thread = durable_codex_thread_id(state, session_id);
    if (!thread || !*thread)
        return std::unexpected(std::string("The durable Codex thread id disappeared before Team rollback."));

    // The Team process stops; the pre-Team workspace comes back.
    stop_team_session_process(app, state, session_id, "worker");
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) it->second.status = SessionStatus::Idle;
    }
    if (!state.db) return std::unexpected(std::string("Could not restore the pre-Team workspace: the database is unavailable"));
    if (auto restored = restore_session_workspace_exact(*state.db, session_id, snapshot.isolation, snapshot.worktree_path,
                                                        snapshot.branch, snapshot.base_tree_sha);
        !restored)
        return std::unexpected(fmt::format("Could not restore the pre-Team workspace: {}", restored.error().message()));
    {
        auto sessions = state.sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return std::unexpected(std::string("Team lead disappeared during rollback."));
        it->second.isolation = snapshot.isolation;
        it->second.worktree_path = snapshot.worktree_path;
        it->second.workspace_path = snapshot.workspace_path;
        it->second.branch = snapshot.branch;
        it->second.base_tree_sha = snapshot.base_tree_sha;
        it->second.status = SessionStatus::Idle;
    }

    // The pre-Team thread again when the lead had been connected, the
    //       Team checkout swept.
    if (snapshot.was_connected) {
        if (auto restarted = resume_session_process_inner(app, state, session_id, **thread, std::nullopt,
                                                          RestartSwitches{false, false, true}, adapters);
            !restarted)
            return std::unexpected(fmt::format("The pre-Team Codex thread could not be restarted: {}", restarted.error()));
    }
    if (team_created_worktree) {
        if (auto swept = sweep_team_created_worktree_after_restore(app.pool, state, lead->project_path,
                                                                   *team_created_worktree);
            !swept)
            return std::unexpected(std::move(swept.error()));
    }
    auto restored_lead = live_record_of(state, session_id);
    if (!restored_lead) return std::unexpected(std::string("Team lead disappeared after rollback."));
    return *restored_lead;
}

}  // namespace ravel::session
