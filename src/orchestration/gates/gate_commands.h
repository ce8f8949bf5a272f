// The IPC commands of command gates: execute one, cancel one, cancel a run's.
#pragma once

namespace ravel {

class CommandRegistry;

/// Adds orchestration_execute_command_gate, orchestration_cancel_command_gate
/// and cancel_orchestration_command_gates_for_run.
void register_orchestration_gate_commands(CommandRegistry& registry);

}  // namespace ravel
