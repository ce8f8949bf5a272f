// AgentError: the error of agent spawning and of every operation on a
// running agent.
#pragma once

#include <expected>
#include <string>

#include "agents/agent_types.h"

namespace ravel::agents {

/// The variants of AgentError, in declaration order.
enum class AgentErrorKind {
    BinaryNotFound,
    SpawnFailed,
    SendFailed,
    EffectDeadlineElapsed,
    NotSupported,
    SessionNotFound,
    AuthRequired,
    Protocol,
};

/// One failure of an agent operation; message() is the text users see.
class AgentError {
public:
    static AgentError binary_not_found(std::string text);
    static AgentError spawn_failed(std::string text);
    static AgentError send_failed(std::string text);
    static AgentError effect_deadline_elapsed();
    /// An operation the agent kind does not serve; operation is the fixed text
    /// the refusing operation supplies.
    static AgentError not_supported(AgentId agent, std::string operation);
    static AgentError session_not_found(std::string text);
    static AgentError auth_required(std::string text);
    static AgentError protocol(std::string text);

    AgentErrorKind kind() const { return kind_; }
    /// The carried text (the operation text for NotSupported).
    std::string const& text() const { return text_; }
    /// The agent kind named by NotSupported.
    AgentId agent() const { return agent_; }
    /// The display text, e.g. "Capability not supported by Codex: ...".
    std::string message() const;

    bool operator==(AgentError const&) const = default;

private:
    AgentError(AgentErrorKind kind, std::string text, AgentId agent = AgentId::ClaudeCode)
        : kind_(kind), text_(std::move(text)), agent_(agent) {}
    AgentErrorKind kind_;
    std::string text_;
    AgentId agent_;
};

/// The result of an agent operation.
template <class T>
using AgentResult = std::expected<T, AgentError>;

}  // namespace ravel::agents
