/*
 * Keeps two lifecycle transitions of one session from overlapping and sends progress events to the
 * windows. A claim is an id in the set AppState holds: claim_session_lifecycle inserts it and the
 * claim's destructor erases it, so the caller must keep the claim alive for the whole transition.
 */
#include "session/session_lifecycle.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "platform/shell.h"
#include "shell/command_registry.h"

namespace ravel::session {

// Clearing the source's pointer leaves one owner; otherwise the moved-from object would release
// the id while the new claim still needs it.
SessionLifecycleClaim::SessionLifecycleClaim(SessionLifecycleClaim&& other) noexcept
    : state_(other.state_), session_id_(std::move(other.session_id_)) {
    other.state_ = nullptr;
}

SessionLifecycleClaim::~SessionLifecycleClaim() {
    // Null after a move: the id now belongs to another claim.
    if (!state_) return;
    state_->lifecycle_claims.with([&](std::unordered_set<std::string>& claims) { claims.erase(session_id_); });
}

std::expected<SessionLifecycleClaim, std::string> claim_session_lifecycle(AppState& state,
                                                                          std::string const& session_id) {
    // Insertion is both the test and the claim, done in one locked step, so of two racing callers
    // just one gets true.
    bool inserted = state.lifecycle_claims.with(
        [&](std::unordered_set<std::string>& claims) { return claims.insert(session_id).second; });
    if (!inserted)
        return std::unexpected(fmt::format("A lifecycle transition is already in progress for session {}", session_id));
    return SessionLifecycleClaim(&state, session_id);
}

std::expected<void, std::string> emit_session_progress_event(agents::AppHandle const& app,
                                                             std::string_view event_prefix,
                                                             std::string const& session_id, unsigned percent,
                                                             std::string_view stage) {
    std::string const name = fmt::format("{}{}", event_prefix, session_id);
    // The session id is part of the name, so an id with characters not allowed in event names ends
    // here as an error.
    if (!agents::is_valid_event_name(name)) return std::unexpected(agents::illegal_event_name_error(name));
    Json payload = Json::object();
    // Values above 100 are cut, so 250 is sent as 100.
    payload["percent"] = std::min(percent, 100u);
    payload["stage"] = std::string(stage);
    return app.shell.try_emit(name, payload);
}

void emit_session_start_progress(agents::AppHandle const& app, std::string const& session_id, unsigned percent,
                                 std::string_view stage) {
    auto sent = emit_session_progress_event(app, "session-start-progress-", session_id, percent, stage);
    if (!sent) spdlog::warn("[create_session] failed to emit startup progress for {}: {}", session_id, sent.error());
}

}  // namespace ravel::session
