// The IPC commands of gates: execute a command gate, cancel one or a run's,
// and execute a review gate.
#pragma once

namespace ravel {

class CommandRegistry;

/// Adds orchestration_execute_command_gate, orchestration_cancel_command_gate,
/// cancel_orchestration_command_gates_for_run and
/// orchestration_execute_review_gate.
void register_orchestration_gate_commands(CommandRegistry& registry);

}  // namespace ravel
