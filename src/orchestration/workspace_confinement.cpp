/*
 * Refuses Codex with a fixed explanation and accepts every other agent id, so an id added later
 * passes unless it is named here.
 */
#include "orchestration/workspace_confinement.h"

namespace ravel {

std::expected<void, std::string> validate_managed_agent_workspace_confinement(agents::AgentId agent) {
    if (agent == agents::AgentId::Codex)
        return std::unexpected(std::string(
            "Managed Codex orchestration is unavailable because the current Codex sandbox cannot confine reads to the "
            "frozen workspace; choose Claude Code or OpenCode"));
    return {};
}

}  // namespace ravel
