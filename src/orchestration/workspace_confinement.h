// Whether an executor's own sandbox can hold a managed agent to its frozen
// workspace; every managed spawn and every reviewer asks before it starts.
#pragma once

#include <expected>
#include <string>

#include "agents/agent_types.h"

namespace ravel {

/// Nothing, or why the agent cannot run as a managed orchestration session
/// ("Managed Codex orchestration is unavailable because ...").
std::expected<void, std::string> validate_managed_agent_workspace_confinement(agents::AgentId agent);

}  // namespace ravel
