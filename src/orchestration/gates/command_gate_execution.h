// The command gate end to end: the request checked, the grant authorized and
// reserved durably under the run's effect fence and the worktree lifecycle
// lock, the gate run, its process group proven gone, and only then its result
// stored once and its registry entry retired. The checkout's cleanliness at
// the snapshot (three git reads side by side) is checked once per moment:
// before the fence, after the reservation (the spawn then checks no more) and
// after the run. A completed grant is replayed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orchestration/gates/command_gate_registry.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::orchestration {

/// The arguments of a command gate.
struct OrchestrationCommandGateInput {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string gate_id;
    std::string snapshot_sha;
    std::string approval_id;
    std::string project_path;
    std::string command;
    std::uint64_t timeout_ms = 0;
    std::optional<std::string> execution_id;
};

/// The canonical directory of the gate. "Project path cannot be empty",
/// "Cannot resolve command gate project path '{}': {}", "Command gate project
/// path is not a directory: {}".
std::expected<std::string, std::string> validate_command_gate_cwd(std::string const& project_path);
/// The checkout is a git worktree exactly at snapshot_sha and clean.
std::expected<void, std::string> validate_command_gate_snapshot(std::string const& cwd,
                                                                std::string const& snapshot_sha);

/// Runs one approved command gate; the result, or an error text.
CommandGateOutcome orchestration_execute_command_gate(AppState& state, TaskPool& pool,
                                                      OrchestrationCommandGateInput const& input);

/// For an outcome no durable execution waits for: proves the group absent
/// and retires the entry, or records why it stays retained.
CommandGateOutcome retire_command_gate_without_pending_durable_execution(CommandGateOutcome outcome,
                                                                         CommandGateRegistryGuard& guard,
                                                                         CommandGateRunHandle const& handle);

}  // namespace ravel::orchestration

RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationCommandGateInput)
