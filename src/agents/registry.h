// The static registry of agent adapters: Claude Code, OpenAI Codex, then one
// ACP adapter per ACP agent profile (OpenCode, Grok Build).
#pragma once

#include <memory>
#include <vector>

#include "agents/agent_interfaces.h"

namespace ravel::agents {

/// An ordered, immutable list of adapters.
class AdapterRegistry {
public:
    explicit AdapterRegistry(std::vector<std::shared_ptr<AgentAdapter const>> adapters)
        : adapters_(std::move(adapters)) {}

    /// The first adapter whose agent_id is id, or null.
    std::shared_ptr<AgentAdapter const> get(AgentId id) const;
    /// The agent_id of every adapter, in registry order.
    std::vector<AgentId> registered_ids() const;
    std::vector<std::shared_ptr<AgentAdapter const>> const& adapters() const { return adapters_; }

private:
    std::vector<std::shared_ptr<AgentAdapter const>> adapters_;
};

namespace registry {

/// The process-wide registry, built once on first use and never changed.
AdapterRegistry const& instance();
/// instance().get(id).
std::shared_ptr<AgentAdapter const> get(AgentId id);
/// instance().registered_ids().
std::vector<AgentId> registered_ids();

}  // namespace registry

}  // namespace ravel::agents
