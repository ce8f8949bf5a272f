// The IPC commands of the Claude Code CLI's status: check_claude_status,
// check_claude_auth_status and set_claude_binary_override.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers check_claude_status, check_claude_auth_status and
/// set_claude_binary_override.
void register_claude_status_commands(CommandRegistry& registry);

}  // namespace ravel
