// The IPC command that lists every agent kind the application can run:
// list_agents.
#pragma once

#include <vector>

#include "agents/registry.h"
#include "json/json.h"

namespace ravel {

class CommandRegistry;

namespace agents {

/// One descriptor per registered kind, in registry order: agentId,
/// displayName, installed, version (null when none) and the capability set.
/// Kinds are detected one after another.
Json list_agent_descriptors(AdapterRegistry const& registry);

}  // namespace agents

/// Registers list_agents.
void register_agent_list_commands(CommandRegistry& registry);

}  // namespace ravel
