// The commands of running sessions: prompts, approval decisions, question
// answers, interruption and the live reconfiguration of mode, model, effort
// and the Codex-only settings.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the session-turn commands.
void register_session_turn_commands(CommandRegistry& registry);

}  // namespace ravel
