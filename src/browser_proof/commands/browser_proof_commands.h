// The read commands of the browser-proof feature: proof definitions, runs,
// findings, evidence reports and files, installer logs, and the cancel
// command of native runs.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the browser-proof read commands.
void register_browser_proof_commands(CommandRegistry& registry);

}  // namespace ravel
