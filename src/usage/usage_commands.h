// The account usage commands: the sync of one agent and the stored windows
// of every agent.
#pragma once

namespace ravel {

class CommandRegistry;

void register_account_usage_commands(CommandRegistry& registry);

}  // namespace ravel
