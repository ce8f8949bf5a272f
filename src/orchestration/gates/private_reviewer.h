// What a review gate asks of the managed-session side: the private reviewer
// started in its snapshot, sent its one prompt and judged, the published
// reviewer stopped with its process proven gone, and the review session's
// reservation released or settled. The application registers the
// implementation as a managed state of the shell at set-up; without one no
// review gate runs.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "orchestration/gates/frozen_review.h"
#include "orchestration/gates/review_gate_records.h"
#include "orchestration/gates/review_snapshots.h"
#include "orchestration/managed_session_spawn.h"
#include "worktree/worktree_roots.h"

namespace ravel {
class AppState;
class TaskPool;
struct CommandContext;
}  // namespace ravel

namespace ravel::orchestration {

class ReviewGateEventLease;

/// What the gate hands to one reviewer dispatch. The dispatch owns the
/// lifecycle guard (it releases it once the reviewer is published, or when
/// it ends before) and sets published the moment the reviewer is live.
struct PrivateReviewDispatch {
    FrozenReviewRuntime const& runtime;
    OrchestrationReviewGateInput const& input;
    ReviewSnapshotCleanup const& snapshot;
    ReviewGateEventLease& lease;
    OrchestrationAgentSessionSpawnClaim& claim;
    std::string const& session_id;
    PrivateReviewGitScope const& scope;
    std::string const& execution_id;
    bool& published;
    std::optional<worktree::WorktreeLifecycleGuard> guard;
};

/// The reviewer side of a review gate.
class PrivateReviewerService {
public:
    virtual ~PrivateReviewerService() = default;

    /// Starts the reviewer, sends its prompt and judges its turn: the result,
    /// or an error text already classed by whether the prompt may have
    /// reached the provider.
    virtual std::expected<OrchestrationReviewGateResult, std::string> dispatch(CommandContext const& app,
                                                                               AppState& state,
                                                                               PrivateReviewDispatch& request) = 0;
    /// Stops the published reviewer, proves its processes gone, removes the
    /// snapshot and clears the session's runtime entries. The caller holds
    /// the worktree lifecycle guard and the binding's clean-up lock.
    virtual std::expected<void, std::string> stop_published_reviewer(TaskPool& pool, AppState& state,
                                                                      std::string const& session_id,
                                                                      ReviewSnapshotCleanup const& snapshot) = 0;
    /// Releases the review session's reservation while nothing was spawned
    /// for it; whether it was released.
    virtual std::expected<bool, std::string> release_reservation(AppState& state, std::string const& session_id,
                                                                 OrchestrationAgentSessionOwner const& owner) = 0;
    /// Releases the reservation behind a spawn claim that was never
    /// published; whether the durable marker was released.
    virtual std::expected<bool, std::string> release_unpublished_claim(AppState& state, std::string const& session_id,
                                                                       OrchestrationAgentSessionSpawnClaim& claim) = 0;
    /// Settles the review session's marker durably and in the live registry.
    virtual std::expected<void, std::string> settle(AppState& state, std::string const& session_id) = 0;
};

}  // namespace ravel::orchestration
