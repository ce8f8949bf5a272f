// Cancelling command gates, one by id or every gate of a run: mark each
// cancelled, signal every group first, then wait for each to settle. A gate
// whose executing task ended without its terminal proof is recovered here,
// in process, under its cancel lock, the run's effect fence and the worktree
// lifecycle lock; its durable execution is reconciled before it is retired.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orchestration/gates/command_gate_registry.h"

namespace ravel {
class AppState;
class Database;
}  // namespace ravel

namespace ravel::orchestration {

/// The fields of one durable command execution the terminal proof reads.
struct CommandGateDurableExecutionProof {
    std::string request_hash;
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string status;
    std::optional<std::string> result_json;
    std::optional<std::string> error_message;
    std::optional<std::int64_t> completed_at;
};

/// The row of the execution id, or none.
std::expected<std::optional<CommandGateDurableExecutionProof>, std::string> load_command_gate_durable_execution_proof(
    Database& db, std::string const& execution_id);
/// The row belongs exactly to the gate's owner.
std::expected<void, std::string> validate_command_gate_durable_owner(std::optional<CommandGateOwner> const& owner,
                                                                     CommandGateDurableExecutionProof const& proof);
/// The row is completed with a well-formed result or failed with a reason.
std::expected<void, std::string> prove_command_gate_durable_terminal(CommandGateDurableExecutionProof const& proof);
/// Fails a still reserved execution of a retained gate and proves it terminal.
std::expected<void, std::string> reconcile_retained_command_gate_durable_terminal(Database& db,
                                                                                 std::string const& execution_id,
                                                                                 CommandGateRunHandle const& handle);

/// Cancels every live gate of the run; how many were cancelled and settled.
std::expected<std::uint64_t, std::string> cancel_command_gates_for_run_inner_with_authority(
    std::string const& run_id, AppState& state, CommandGateRegistry& registry);
/// Cancels one gate; false when no gate has the id.
std::expected<bool, std::string> cancel_command_gate_inner_with_authority(std::string const& execution_id,
                                                                         AppState& state,
                                                                         CommandGateRegistry& registry);
std::expected<std::uint64_t, std::string> cancel_orchestration_command_gates_for_run(AppState& state,
                                                                                     std::string const& run_id);
std::expected<bool, std::string> orchestration_cancel_command_gate(AppState& state, std::string const& execution_id);

/// Waits for a cancelled gate to settle, recovering it when it is retained.
std::expected<void, std::string> finish_command_gate_cancellation(
    std::expected<std::optional<std::uint32_t>, std::string> const& begun, AppState& state,
    CommandGateRegistry& registry, std::string const& execution_id, CommandGateRunHandle const& handle);
/// The in-process recovery of a retained gate.
std::expected<void, std::string> recover_retained_command_gate(AppState& state, CommandGateRegistry& registry,
                                                               std::string const& execution_id,
                                                               CommandGateRunHandle const& handle);

}  // namespace ravel::orchestration
