#include "session/session_pause.h"

#include <memory>
#include <utility>

#include "app_state/app_state.h"
#include "language_services/language_service_manager.h"
#include "session/agent_teardown.h"
#include "session/handover_source.h"
#include "session/transition_guards.h"
#include "storage/session_store.h"

namespace ravel::session {

namespace {

// Takes the session's handle out of the live table and shuts it down on a
// task of its own; nothing to do without a handle.
std::expected<void, std::string> stop_paused_handle(AppState& state, TaskPool& pool, std::string const& session_id) {
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = state.process_handles.lock();
        if (auto it = handles->find(session_id); it != handles->end()) {
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    if (!handle) return {};
    return shutdown_handle_isolated(pool, session_id, std::move(handle));
}

}  // namespace

std::expected<void, std::string> pause_session_process(AppState& state, TaskPool& pool,
                                                       std::string const& session_id) {
    return run_session_transition(state, session_id, "paused", RepositoryCheck::SupervisedSession,
                                  [&]() -> std::expected<void, std::string> {
        {
            auto sessions = state.sessions.lock();
            auto it = sessions->find(session_id);
            if (it == sessions->end()) return std::unexpected(std::string("Session not found"));
            if (it->second.status == SessionStatus::Closed)
                return std::unexpected(std::string("A closed session cannot be paused"));
            if (it->second.status == SessionStatus::HandoverSource)
                return std::unexpected(
                    std::string("This session is reserved as a handover source and cannot be paused normally"));
        }
        if (auto stopped = stop_paused_handle(state, pool, session_id); !stopped) return stopped;
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) it->second.status = SessionStatus::Idle;
        return {};
    });
}

std::expected<void, std::string> pause_session_for_handover(AppState& state, TaskPool& pool,
                                                            LanguageServiceManager& languages,
                                                            std::string const& session_id) {
    return run_session_transition(state, session_id, "reserved as a handover source",
                                  RepositoryCheck::SupervisedSession, [&]() -> std::expected<void, std::string> {
        {
            auto sessions = state.sessions.lock();
            auto it = sessions->find(session_id);
            if (it == sessions->end()) return std::unexpected(std::string("Session not found"));
            auto next = handover_source_transition(it->second.status);
            if (!next) return std::unexpected(std::move(next.error()));
            // The durable mark comes first: a session whose row cannot say
            // "handover-source" keeps its status and its agent.
            if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
            if (auto stored = update_session_lifecycle(*state.db, session_id, "handover-source", true); !stored)
                return std::unexpected(stored.error().message());
            it->second.status = *next;
        }
        if (auto stopped = stop_paused_handle(state, pool, session_id); !stopped) return stopped;
        languages.shutdown_session(session_id);
        return {};
    });
}

}  // namespace ravel::session
