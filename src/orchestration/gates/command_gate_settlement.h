// Ending a command gate's process group with proof: the verified TERM and
// KILL of the recorded group, the stop of the helper, the settlement of its
// ledger record, the absence proof, the terminal worktree lifecycle lock and
// the retirement rules of a gate's registry entry. Nothing durable is
// written here. Every operation blocks its calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orchestration/gates/command_gate_registry.h"
#include "process/group_shutdown.h"

namespace ravel {
class Child;
}

namespace ravel::orchestration {

/// Begins the verified group shutdown of a published gate (TERM, then KILL
/// at once) and keeps its permit; the published pid, or none when no process
/// was published. Only returns the pid when a shutdown is already under way.
std::expected<std::optional<std::uint32_t>, std::string> begin_command_gate_shutdown(
    CommandGateRunHandle const& handle);
/// Accepts every KILL-stage outcome that leaves the decision to settlement.
std::expected<void, std::string> confirm_command_gate_force_outcome_or_reprobe(pid_tracker::SignalOutcome const& outcome);
/// Releases the gate's ledger record (stopping survivors, waiting up to 2 s
/// for the group to go) and clears the published ownership exactly.
std::expected<void, std::string> settle_command_gate_process(CommandGateRunHandle const& handle);
/// Shuts the owned group down, kills and reaps the helper (2 s), settles.
std::expected<void, std::string> stop_owned_command_gate_child(Child& child, CommandGateRunHandle const& handle,
                                                               std::uint32_t pid);
/// KILL to the group of a helper that never became owned, then the helper
/// itself; reports nothing.
void force_stop_unowned_command_gate(Child& child, std::uint32_t pid);
/// The ledger shows no live group of the execution.
/// "Command gate exact process absence is not proven: {}".
std::expected<void, std::string> prove_command_gate_process_absent(std::string const& execution_id);
/// The same proof as the start-up recovery uses it.
/// "command-gate process absence is not proven: {}".
std::expected<void, std::string> live_command_gate_process_absence_proof(std::string const& execution_id);

/// The worktree lifecycle lock of a gate's terminal phase: moved out of the
/// spawn authority when it still holds it, else acquired afresh.
std::expected<void, std::string> acquire_command_gate_terminal_lifecycle_guard(
    CommandGateSpawnAuthority* authority, std::unique_ptr<worktree::WorktreeLifecycleGuard>* slot);

}  // namespace ravel::orchestration
