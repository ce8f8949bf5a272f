// The start-up recovery of gates a crash interrupted: every command execution
// and private review still reserved is failed exactly once its processes are
// proven gone (and a review's snapshot removed); what cannot be proven stays
// reserved and is reported. Set-up runs it as one pool task once the ledger
// has recovered; each execution is judged under its run's fence (held for
// writing), then the worktree lifecycle lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "orchestration/gates/review_snapshots.h"

namespace ravel {
class AppState;
}

namespace ravel::orchestration {

/// What one pass recovered and kept.
struct OrchestrationStartupRecoveryReport {
    std::uint64_t recovered_commands = 0;
    std::uint64_t recovered_reviews = 0;
    std::uint64_t retained_commands = 0;
    std::uint64_t retained_reviews = 0;
    std::vector<std::string> messages;
};

/// A proof that no process of an execution or a session is alive.
using GateProcessAbsenceProof = std::function<std::expected<void, std::string>(std::string const&)>;

/// One pass over the reserved executions, commands first.
OrchestrationStartupRecoveryReport recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
    AppState& state, GateProcessAbsenceProof const& command_proof, GateProcessAbsenceProof const& session_proof,
    ReviewSnapshotCleanupOperation const& cleanup);

/// The report's warning lines; nothing when nothing was reserved.
void log_orchestration_startup_recovery(OrchestrationStartupRecoveryReport const& report);

}  // namespace ravel::orchestration
