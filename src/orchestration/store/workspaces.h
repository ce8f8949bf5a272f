// The worktree of an admitted agent session bound once to its version-2
// step attempt, and the authority to finalize a settled managed checkout.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// Binds the session's worktree and branch to the exact running attempt
/// (an identical rebinding writes nothing); the attempt as read again.
Result<OrchestrationStepAttempt> bind_admitted_orchestration_step_workspace(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt, std::string_view session_id,
    OrchestrationClock const& clock = system_orchestration_clock());

/// What a finalization of a settled managed checkout expects to find.
struct ManagedWorktreeFinalization {
    std::string_view session_id;
    std::string_view run_id;
    std::string_view step_id;
    std::int64_t attempt = 0;
    std::string_view expected_branch;
    std::string_view expected_source_sha;
    std::string_view target_branch;
    std::string_view expected_target_sha;
};

/// Success when the settled owner's durable proofs authorize it.
Result<void> authorize_orchestration_managed_worktree_finalization(Database& db,
                                                                   ManagedWorktreeFinalization const& request);

}  // namespace ravel::orchestration
