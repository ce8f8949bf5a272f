#include "session/session_queries.h"

#include <utility>

#include "app_state/app_state.h"
#include "core/app_error.h"
#include "core/text.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"
#include "storage/database.h"
#include "storage/session_queries.h"

namespace ravel::session {

namespace {

// Appends the record unless orchestration owns its session; the check's
// failure is the listing's failure.
std::expected<void, std::string> append_if_generic(AppState& state, SessionInfo const& info,
                                                   std::vector<SessionInfo>& out) {
    auto owned = is_orchestration_managed_session(state, info.id);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (!*owned) out.push_back(info);
    return {};
}

bool blank_or_absent(std::optional<std::string> const& text) { return !text || trim(*text).empty(); }

// One of the row's time marks, stored as given for a generic session.
using TimeMarkWriter = Result<void> (*)(Database&, std::string_view, std::string_view);
std::expected<void, std::string> store_time_mark(AppState& state, std::string const& session_id,
                                                 std::string const& text, TimeMarkWriter write) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "mutated"));
    if (auto marked = write(*state.db, session_id, text); !marked) return std::unexpected(marked.error().message());
    return {};
}

}  // namespace

std::expected<std::vector<SessionInfo>, std::string> list_sessions(AppState& state) {
    std::vector<SessionInfo> out;
    LockRankScope rank(LockRank::SessionSummaries);
    auto sessions = state.sessions.lock();
    for (auto const& [id, info] : *sessions) {
        if (info.team_bound) continue;
        TRY_VOID(append_if_generic(state, info, out));
    }
    return out;
}

std::expected<std::vector<SessionInfo>, std::string> list_live_sessions_inner(AppState& state) {
    std::vector<std::string> running;
    {
        LockRankScope rank(LockRank::LiveHandles);
        auto handles = state.process_handles.lock();
        for (auto const& [id, handle] : *handles)
            if (handle && handle->is_running()) running.push_back(id);
    }
    std::vector<SessionInfo> out;
    LockRankScope rank(LockRank::SessionSummaries);
    auto sessions = state.sessions.lock();
    for (auto const& id : running) {
        auto it = sessions->find(id);
        if (it == sessions->end() || it->second.team_bound) continue;
        TRY_VOID(append_if_generic(state, it->second, out));
    }
    return out;
}

std::expected<SessionInfo, std::string> get_session(AppState& state, std::string const& session_id) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "inspected"));
    LockRankScope rank(LockRank::SessionSummaries);
    auto sessions = state.sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return std::unexpected(AppError::session_not_found(session_id).message());
    return it->second;
}

std::expected<bool, std::string> check_process_alive(AppState& state, std::string const& session_id) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "inspected"));
    LockRankScope rank(LockRank::LiveHandles);
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    return it != handles->end() && it->second && it->second->is_running();
}

std::expected<std::vector<PersistedSession>, std::string> list_persisted_sessions(AppState& state) {
    auto rows = ravel::list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    return retain_generic_sessions(state, std::move(*rows));
}

std::expected<std::optional<std::string>, std::string> resolve_durable_cli_session_id(AppState& state,
                                                                                      std::string const& session_id) {
    TRY_VOID(reject_orchestration_owned_session(state, session_id, "inspected"));
    std::optional<std::string> reported;
    {
        auto ids = state.cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end()) reported = it->second;
    }
    if (!blank_or_absent(reported)) return reported;
    auto stored = get_cli_session_id(*state.db, session_id);
    if (!stored) return std::unexpected(stored.error().message());
    if (blank_or_absent(*stored)) return std::nullopt;
    return std::move(*stored);
}

std::expected<void, std::string> mark_session_seen(AppState& state, std::string const& session_id,
                                                   std::string const& seen_at) {
    return store_time_mark(state, session_id, seen_at, ravel::mark_session_seen);
}

std::expected<void, std::string> mark_session_finished(AppState& state, std::string const& session_id,
                                                       std::string const& finished_at) {
    return store_time_mark(state, session_id, finished_at, ravel::mark_session_finished);
}

}  // namespace ravel::session
