// The nine recall commands: write a decision note, seed, open the vault
// folder, health, notes for paths, the harvest and enrichment logs,
// re-index and status.
#pragma once

namespace ravel {

class CommandRegistry;

void register_recall_commands(CommandRegistry& registry);

}  // namespace ravel
