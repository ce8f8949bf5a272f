/*
 * Decides which sessions may become a handover source, rebuilds such a session from its stored
 * row, and brings it back into use. The restore runs inside run_session_transition: it asks the
 * database for permission, makes sure the session table holds a record, checks that record's
 * status, and then either keeps an agent that still runs or has a new one started. The session
 * table and the process handle table are locked separately and for short stretches, so later steps
 * look the session up again rather than keep an iterator.
 */
#include "session/handover_source.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

#include "app_state/app_state.h"
#include "core/time_format.h"
#include "shell/command_registry.h"
#include "session/agent_teardown.h"
#include "session/persisted_session_info.h"
#include "session/process_restart.h"
#include "session/transition_guards.h"
#include "storage/handover_store.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "worktree/repository_identity.h"

namespace ravel::session {

std::expected<SessionStatus, std::string> handover_source_transition(SessionStatus current) {
    switch (current) {
    case SessionStatus::Starting: return std::unexpected(std::string("A starting session cannot become a handover source"));
    case SessionStatus::Connected:
    case SessionStatus::Idle: return SessionStatus::HandoverSource;
    case SessionStatus::HandoverSource:
        return std::unexpected(std::string("Session is already reserved as a handover source"));
    case SessionStatus::Closed: return std::unexpected(std::string("A closed session cannot become a handover source"));
    }
    // Reached only by a status that no case names; it is refused like a closed one, so an unlisted
    // status cannot slip through as a source.
    return std::unexpected(std::string("A closed session cannot become a handover source"));
}

std::expected<SessionInfo, std::string> persisted_handover_source_session(PersistedSession const& row) {
    // The record built below gets the status HandoverSource whatever the row says, so a row stored
    // with another status has to be turned away first.
    if (row.status != "handover-source")
        return std::unexpected(fmt::format("Persisted session {} is not reserved as a handover source", row.id));
    // Has no value yet: each match below assigns it and the last branch returns, so it is not read
    // unset. The comparison is exact, so "Codex" with a capital is refused.
    agents::AgentId agent;
    if (row.agent_id == "claude_code")
        agent = agents::AgentId::ClaudeCode;
    else if (row.agent_id == "codex")
        agent = agents::AgentId::Codex;
    else if (row.agent_id == "opencode")
        agent = agents::AgentId::OpenCode;
    else
        return std::unexpected(fmt::format("Unknown persisted agent id for handover restore: {}", row.agent_id));
    auto created = parse_rfc3339(row.created_at);
    if (!created)
        return std::unexpected(
            fmt::format("Invalid persisted session timestamp: not an RFC 3339 date-time: {}", row.created_at));

    SessionInfo info = session_info_from_row(row, agent, SessionStatus::HandoverSource, *created);
    // Without a worktree path the record keeps the workspace that session_info_from_row gave it. A
    // worktree path that does not resolve fails the whole rebuild, so no record goes out with a
    // wrong workspace.
    if (row.worktree_path) {
        auto workspace = worktree::resolve_worktree_project_path(row.project_path, *row.worktree_path);
        if (!workspace) return std::unexpected(std::move(workspace.error()));
        info.workspace_path = std::move(*workspace);
    }
    return info;
}

std::expected<void, std::string> materialize_persisted_handover_source(AppState& state,
                                                                       std::string const& session_id) {
    // The lock ends with this statement, so another thread may add the session while the rows are
    // read; try_emplace below deals with that.
    if (state.sessions.lock()->contains(session_id)) return {};
    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    // Points into rows, which must stay alive and unchanged until the record has been built from
    // it.
    PersistedSession const* row = nullptr;
    for (auto const& candidate : *rows)
        if (candidate.id == session_id) row = &candidate;
    if (!row) return std::unexpected(std::string("Persisted handover source session not found"));
    // Reading the checkout touches the file system; this runs on a pool task
    // already and holds no lock of the application state.
    auto info = persisted_handover_source_session(*row);
    if (!info) return std::unexpected(std::move(info.error()));
    // Leaves an existing entry alone: if a live record appeared in the meantime, it stays and the
    // rebuilt one is dropped.
    state.sessions.lock()->try_emplace(session_id, std::move(*info));
    return {};
}

bool reconcile_handover_source_process(AppState& state, TaskPool& pool, std::string const& session_id) {
    std::unique_ptr<agents::AgentProcessHandle> stale;
    {
        // The running check and the removal share one lock, so the handle found ended is the very
        // one removed. The shutdown waits until the lock is released, because it would otherwise
        // hold up every user of the table.
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        if (it == handles->end()) return false;
        if (it->second && it->second->is_running()) return true;
        // Moved out before the erase, which would otherwise destroy the handle under the lock and
        // leave nothing to shut down.
        stale = std::move(it->second);
        handles->erase(it);
    }
    // A table entry without a handle was simply erased and needs no shutdown. The answer stays
    // false even when the shutdown fails.
    if (stale)
        if (auto reaped = shutdown_handle_isolated(pool, session_id, std::move(stale)); !reaped)
            spdlog::warn("Could not reap stale session {}: {}", session_id, reaped.error());
    return false;
}

std::expected<void, std::string> restore_handover_source(agents::AppHandle const& app, AppState& state,
                                                         std::string const& session_id,
                                                         std::optional<std::string> const& cli_session_id,
                                                         agents::AdapterRegistry const& adapters) {
    return run_session_transition(state, session_id, "restored as a handover source",
                                  RepositoryCheck::OrdinarySession, [&]() -> std::expected<void, std::string> {
        if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
        if (auto allowed = ensure_handover_source_restore_allowed(*state.db, session_id); !allowed)
            return std::unexpected(allowed.error().message());
        // Must come before the status check, which reads the live record; after a restart only the
        // stored row may exist.
        if (auto present = materialize_persisted_handover_source(state, session_id); !present) return present;
        {
            auto sessions = state.sessions.lock();
            auto it = sessions->find(session_id);
            if (it == sessions->end()) return std::unexpected(std::string("Session not found"));
            if (auto allowed = validate_resume_transition(it->second.status, true); !allowed) return allowed;
        }
        // True means the old agent is kept and no second one is started for the session. The lock
        // above has ended by now, as this call may have to shut a process down.
        if (reconcile_handover_source_process(state, app.pool, session_id)) {
            // The row is written before the live record, so a failed write leaves the live status
            // as it was.
            if (auto stored = update_session_lifecycle(*state.db, session_id, "connected", true); !stored)
                return std::unexpected(stored.error().message());
            // The table was unlocked since the last lookup, so the session may have been removed
            // and the old iterator cannot be used.
            auto sessions = state.sessions.lock();
            auto it = sessions->find(session_id);
            if (it == sessions->end())
                return std::unexpected(std::string("Session disappeared during handover restore"));
            it->second.status = SessionStatus::Connected;
            return {};
        }
        // No agent runs here, and an ended one has lost its table entry, so the new process does
        // not meet the old handle.
        return resume_session_process_inner(app, state, session_id, cli_session_id, std::nullopt,
                                            RestartSwitches{true, true, true}, adapters);
    });
}

}  // namespace ravel::session
