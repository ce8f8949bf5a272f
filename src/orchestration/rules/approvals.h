// The checks that bind an approval to what it authorizes: the latest
// attempt of its step, the frozen plan node it names, the readiness of a
// gate's producers and the managed worktree a command may run in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// Refuses an approval of an attempt that is not the step's latest.
Result<void> validate_latest_approval_attempt_tx(OrchestrationTx& tx, std::string_view run_id,
                                                 std::string_view step_id, std::int64_t attempt);
/// Whether every producer of the gate (but the writer itself) succeeded.
Result<bool> gate_dependencies_are_ready_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view writer_id,
                                            std::string_view gate_id, GateAdjacency const& producers);
/// Every producer of the gate (but the writer itself) succeeded.
Result<void> validate_gate_dependencies_ready_tx(OrchestrationTx& tx, std::string_view run_id,
                                                 std::string_view writer_id, std::string_view gate_id,
                                                 GateAdjacency const& producers);
/// The command directory is a closed managed worktree of the expected checkout.
Result<void> validate_managed_command_workspace_tx(OrchestrationTx& tx, std::string_view project_path,
                                                   OrchestrationStepAttempt const& step, bool standalone,
                                                   std::string_view cwd);

/// What a bound approval asks to authorize.
struct BoundApprovalRequest {
    std::string_view step_id;
    std::int64_t attempt = 0;
    std::string_view kind;
    std::string_view binding_key;
    std::optional<std::string_view> snapshot_sha;
    std::optional<std::string_view> command;
    std::optional<std::string_view> cwd;
    std::optional<std::uint64_t> timeout_ms;
};

/// The bound approval fits the run's frozen plan and current state.
Result<void> validate_bound_approval_plan_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                             BoundApprovalRequest const& request);

}  // namespace ravel::orchestration
