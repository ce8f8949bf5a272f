/*
 * Normalizes session ids and gates a recovery on what the backend already knows. An id is first
 * brought to canonical form, then looked up in the stored sessions, the registered sessions, the
 * process handles, the recovery processes and the lifecycle claims; a hit in one of them refuses
 * it. The lookups compare exact strings, which is why the canonical form comes first.
 */
#include "disk_cleanup/recovery_identity.h"

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/uuid_text.h"
#include "storage/session_queries.h"

namespace ravel::disk_cleanup {

std::expected<std::string, std::string> validate_debug_session_id(std::string_view text) {
    auto id = canonical_uuid(trim(text));
    if (!id) return std::unexpected(std::string("debugSessionId must be a valid UUID"));
    return *id;
}

std::expected<std::string, std::string> ensure_renderer_only_debug_session(AppState& state, std::string_view id) {
    auto canonical = validate_debug_session_id(id);
    if (!canonical) return canonical;
    // Every lookup runs before the decision; an error ends it at once.
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    bool owned = false;
    for (auto const& row : *rows) owned = owned || row.id == *canonical;
    {
        // The inner scopes release each lock before the next source is asked, so these two are not
        // held together.
        auto sessions = state.sessions.lock();
        owned = owned || sessions->contains(*canonical);
    }
    {
        auto handles = state.process_handles.lock();
        owned = owned || handles->contains(*canonical);
    }
    // Called outside the owned test so that its error is returned even for an id already found to
    // be owned.
    auto recovering = recovery_session_ids(state);
    if (!recovering) return std::unexpected(recovering.error());
    owned = owned || recovering->contains(*canonical);
    owned = owned || state.lifecycle_claims.with([&](auto const& claims) { return claims.contains(*canonical); });
    if (owned)
        return std::unexpected(std::string("debugSessionOwned: the low-disk session id is already owned by backend state"));
    return canonical;
}

std::expected<SessionIdSet, std::string> recovery_session_ids(AppState& state) {
    return state.recovery_processes.with([](auto const& processes) {
        SessionIdSet ids;
        for (auto const& [token, process] : processes) ids.insert(process.session_id);
        return ids;
    });
}

SessionIdSet normalize_session_ids(std::vector<std::string> const& ids) {
    SessionIdSet out;
    for (auto const& id : ids) {
        std::string_view t = trim(id);
        if (!t.empty()) out.emplace(t);
    }
    return out;
}

// A missing startup_session_recovery is refused just like an unfinished one.
std::expected<void, std::string> ensure_startup_recovery_complete(AppState const& state) {
    if (state.startup_session_recovery && state.startup_session_recovery->is_complete()) return {};
    return std::unexpected(std::string("Session recovery is still in progress; cleanup is not yet safe"));
}

}  // namespace ravel::disk_cleanup
