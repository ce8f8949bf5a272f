/*
 * Starts the capability handshake with a running session's agent, by a recorded control request or
 * by the handle's own call, depending on the agent.
 */
#include "session/session_initialization.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "session/control_requests.h"
#include "session/orchestration_guard.h"

namespace ravel::session {

std::expected<void, std::string> initialize_session(AppState& state, std::string const& session_id) {
    // Checked first, so a refused session is never looked up or written to.
    if (auto generic = reject_orchestration_owned_session(state, session_id, "initialized"); !generic)
        return std::unexpected(std::move(generic.error()));
    // Held until the function returns, because handle below refers to an object the map owns.
    auto handles = state.process_handles.lock();
    auto it = handles->find(session_id);
    // An entry with a null handle gets the same error as a missing one.
    if (it == handles->end() || !it->second) return std::unexpected(fmt::format("Session not found: {}", session_id));
    agents::AgentProcessHandle& handle = *it->second;
    switch (handle.agent_id()) {
    case agents::AgentId::ClaudeCode:
    case agents::AgentId::Codex: {
        // Recorded before it is written: an answer can only meet a known id.
        auto sent = send_recorded_control_request(state, handle, agents::control::Initialize{},
                                                  ControlRequestKind::initialize());
        if (!sent) return std::unexpected(sent.error().message());
        return {};
    }
    case agents::AgentId::OpenCode:
    case agents::AgentId::Grok: {
        auto initialized = handle.initialize_capabilities();
        if (!initialized) return std::unexpected(initialized.error().message());
        return {};
    }
    }
    // Reached only if the agent id matches no case; nothing is sent.
    return {};
}

}  // namespace ravel::session
