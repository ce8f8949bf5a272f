// The session lifecycle claim (one lifecycle transition per session at a
// time, refused at once, never queued) and the start-progress event of a
// session start.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agents/agent_interfaces.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The claim of one session's lifecycle. Move-only; dropping it, on any
/// thread, releases the session id. Lives no longer than its AppState.
class SessionLifecycleClaim {
public:
    SessionLifecycleClaim(SessionLifecycleClaim&& other) noexcept;
    SessionLifecycleClaim& operator=(SessionLifecycleClaim&&) = delete;
    SessionLifecycleClaim(SessionLifecycleClaim const&) = delete;
    SessionLifecycleClaim& operator=(SessionLifecycleClaim const&) = delete;
    ~SessionLifecycleClaim();

    std::string const& session_id() const { return session_id_; }

private:
    friend std::expected<SessionLifecycleClaim, std::string> claim_session_lifecycle(AppState& state,
                                                                                     std::string const& session_id);
    SessionLifecycleClaim(AppState* state, std::string session_id)
        : state_(state), session_id_(std::move(session_id)) {}
    AppState* state_;
    std::string session_id_;
};

/// The claim, or "A lifecycle transition is already in progress for session
/// {}" while another claim of the id exists. Not re-entrant.
std::expected<SessionLifecycleClaim, std::string> claim_session_lifecycle(AppState& state,
                                                                          std::string const& session_id);

/// The payload of "session-start-progress-{id}" and "session-close-progress-{id}":
/// {"percent": n, "stage": "..."}.
struct SessionStartProgress {
    std::uint8_t percent = 0;
    std::string stage;
};

/// Sends "{event_prefix}{session_id}" with the progress record (percentage at
/// most 100) to every window; why it could not go out, if it could not.
std::expected<void, std::string> emit_session_progress_event(agents::AppHandle const& app,
                                                             std::string_view event_prefix,
                                                             std::string const& session_id, unsigned percent,
                                                             std::string_view stage);

/// Sends "session-start-progress-{session_id}" with the percentage (at most
/// 100) and the stage label to every window. A failure is logged; the caller
/// goes on.
void emit_session_start_progress(agents::AppHandle const& app, std::string const& session_id, unsigned percent,
                                 std::string_view stage);

}  // namespace ravel::session
