// The IPC commands of agent configuration: project analysis and CLAUDE.md,
// one-shot commands, slash commands and skills, MCP server files and the
// project's merged MCP server list.
#pragma once

namespace ravel {

class CommandRegistry;

void register_agent_config_commands(CommandRegistry& registry);

}  // namespace ravel
