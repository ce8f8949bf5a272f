// The capability sets of the agent kinds.
#pragma once

#include "agents/agent_types.h"

namespace ravel::agents {

/// "Claude Code" with its flags.
AgentCapabilitySet claude_code_capabilities();
/// "OpenAI Codex" with its flags.
AgentCapabilitySet codex_capabilities();
/// The set of an ACP agent kind ("OpenCode" or "Grok Build"). Any other kind
/// is a programming error and stops the program.
AgentCapabilitySet acp_capabilities_for(AgentId kind);

}  // namespace ravel::agents
