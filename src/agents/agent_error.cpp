/*
 * Builds each AgentError by pairing a kind with the text its caller supplies, and turns that pair
 * back into display text. The constructor is private, so code outside the class obtains a new
 * error through one of these factories. message() puts a fixed prefix before the stored text when
 * asked, so text() stays unprefixed.
 */
#include "agents/agent_error.h"

#include <fmt/format.h>

namespace ravel::agents {

AgentError AgentError::binary_not_found(std::string text) { return {AgentErrorKind::BinaryNotFound, std::move(text)}; }
AgentError AgentError::spawn_failed(std::string text) { return {AgentErrorKind::SpawnFailed, std::move(text)}; }
AgentError AgentError::send_failed(std::string text) { return {AgentErrorKind::SendFailed, std::move(text)}; }
// Carries no text, because message() returns a complete sentence for this kind.
AgentError AgentError::effect_deadline_elapsed() { return {AgentErrorKind::EffectDeadlineElapsed, {}}; }
// The one factory that passes an agent; errors of other kinds hold the constructor's default,
// ClaudeCode, so agent() tells nothing about them.
AgentError AgentError::not_supported(AgentId agent, std::string operation) {
    return {AgentErrorKind::NotSupported, std::move(operation), agent};
}
AgentError AgentError::session_not_found(std::string text) { return {AgentErrorKind::SessionNotFound, std::move(text)}; }
AgentError AgentError::auth_required(std::string text) { return {AgentErrorKind::AuthRequired, std::move(text)}; }
AgentError AgentError::protocol(std::string text) { return {AgentErrorKind::Protocol, std::move(text)}; }

std::string AgentError::message() const {
    switch (kind_) {
    case AgentErrorKind::BinaryNotFound: return "Agent binary not found: " + text_;
    case AgentErrorKind::SpawnFailed: return "Spawn failed: " + text_;
    case AgentErrorKind::SendFailed: return "Send failed: " + text_;
    case AgentErrorKind::EffectDeadlineElapsed:
        return "Orchestration effect deadline elapsed before provider enqueue";
    case AgentErrorKind::NotSupported:
        return fmt::format("Capability not supported by {}: {}", agent_id_debug_name(agent_), text_);
    case AgentErrorKind::SessionNotFound: return "Session not found: " + text_;
    case AgentErrorKind::AuthRequired: return "Auth required: " + text_;
    case AgentErrorKind::Protocol: return "Protocol error: " + text_;
    }
    // Reached only if kind_ holds a value outside the enumerators, since every case above returns.
    return text_;
}

}  // namespace ravel::agents
