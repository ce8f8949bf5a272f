// The run-mode commands: the Rev-Izadid journal, analyst and completion
// entry, Loop snapshots, gates and build signature, Vezu-Virov states,
// scheduled jobs, and Vezar-Oze's observations and prompt modules.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the thirty-three run-mode commands.
void register_run_mode_commands(CommandRegistry& registry);

}  // namespace ravel
