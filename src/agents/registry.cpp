#include "agents/registry.h"

#include "agents/acp/acp_adapter.h"
#include "agents/acp/profiles.h"
#include "agents/claude_code/claude_code_adapter.h"
#include "agents/codex/codex_adapter.h"

namespace ravel::agents {

std::shared_ptr<AgentAdapter const> AdapterRegistry::get(AgentId id) const {
    for (auto const& adapter : adapters_) {
        if (adapter->agent_id() == id) return adapter;
    }
    return nullptr;
}

std::vector<AgentId> AdapterRegistry::registered_ids() const {
    std::vector<AgentId> ids;
    ids.reserve(adapters_.size());
    for (auto const& adapter : adapters_) ids.push_back(adapter->agent_id());
    return ids;
}

namespace registry {

namespace {

// The adapters in registry order: Claude Code, OpenAI Codex, then one ACP
// adapter per profile of the static profile list (OpenCode, then Grok
// Build). Each agent runtime's adapter is appended here in that order.
std::vector<std::shared_ptr<AgentAdapter const>> build_adapters() {
    std::vector<std::shared_ptr<AgentAdapter const>> adapters;
    adapters.reserve(4);
    adapters.push_back(std::make_shared<claude_code::ClaudeCodeAdapter const>());
    adapters.push_back(std::make_shared<codex::CodexAdapter const>());
    for (acp::AgentProfile const* profile : acp::acp_profiles())
        adapters.push_back(std::make_shared<acp::AcpAdapter const>(*profile));
    return adapters;
}

}  // namespace

AdapterRegistry const& instance() {
    static AdapterRegistry const registry(build_adapters());
    return registry;
}

std::shared_ptr<AgentAdapter const> get(AgentId id) { return instance().get(id); }

std::vector<AgentId> registered_ids() { return instance().registered_ids(); }

}  // namespace registry

}  // namespace ravel::agents
