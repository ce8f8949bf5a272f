/*
 * Carries single operations to the agent process of a running session. The public functions each
 * hand an action word and a lambda to one helper, which looks the handle up under a lock, runs the
 * lambda and reduces an agent error to its message. An interrupt travels as a control request, an
 * effort change goes straight to the handle, and a model change tries the handle first.
 */
#include "session/turn_control.h"

#include <functional>

#include "app_state/app_state.h"
#include "core/app_error.h"
#include "session/control_requests.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"

namespace ravel::session {

namespace {

using HandleOperation = std::function<agents::AgentResult<void>(AppState&, agents::AgentProcessHandle&)>;

// The family's common course: the ownership guard, then the operation on the
// session's handle with the live handles locked until it has finished.
std::expected<void, std::string> on_live_handle(AppState& state, std::string const& session_id,
                                                std::string_view action, HandleOperation const& operation) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, action); !allowed) return allowed;
    // Held until the function returns, so the entry found below stays in the map while the
    // operation uses its handle.
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    auto it = handles->find(session_id);
    // An entry with an empty handle gets the same answer as an unknown id, which also makes the
    // dereference below valid.
    if (it == handles->end() || !it->second) return std::unexpected(AppError::session_not_found(session_id).message());
    auto done = operation(state, *it->second);
    if (!done) return std::unexpected(done.error().message());
    return {};
}

agents::AgentResult<void> recorded_request(AppState& state, agents::AgentProcessHandle& handle,
                                           agents::ControlRequestPayload payload, ControlRequestKind kind) {
    // Only success or failure of the sending is passed on; the value it yields is dropped.
    auto sent = send_recorded_control_request(state, handle, std::move(payload), std::move(kind));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

}  // namespace

std::expected<void, std::string> interrupt_session(AppState& state, std::string const& session_id) {
    return on_live_handle(state, session_id, "interrupted", [](AppState& s, agents::AgentProcessHandle& handle) {
        return recorded_request(s, handle, agents::control::Interrupt{}, ControlRequestKind::interrupt());
    });
}

std::expected<void, std::string> set_session_effort(AppState& state, std::string const& session_id,
                                                    std::string const& effort) {
    // Capturing by reference is enough because the helper runs the operation before it returns.
    return on_live_handle(state, session_id, "reconfigured",
                          [&effort](AppState&, agents::AgentProcessHandle& handle) { return handle.set_effort(effort); });
}

std::expected<void, std::string> set_session_model(AppState& state, std::string const& session_id,
                                                   std::string const& model) {
    return on_live_handle(state, session_id, "reconfigured", [&model](AppState& s, agents::AgentProcessHandle& handle) {
        auto changed = handle.set_model(model);
        // Only NotSupported leads on to the control request. Success and other errors are returned
        // as they are, so a model change that really failed isn't tried a second way.
        if (changed || changed.error().kind() != agents::AgentErrorKind::NotSupported) return changed;
        // Negotiated over the control channel instead.
        return recorded_request(s, handle, agents::control::SetModel{model}, ControlRequestKind::set_model(model));
    });
}

}  // namespace ravel::session
