// The documented lock orders of the session paths, checked as they run:
// each lock a path takes is announced with its rank, and a lock taken while
// the same thread already holds one of an equal or higher rank is a
// violation. Violations are logged and counted; nothing is refused.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace ravel::session {

/// The rank of one lock, outermost first. A Team start (or its abort) holds
/// the lead's start lock around the run's own locks. A Team operation that works on a
/// run's checkout takes the run's configuration-mutation lock, then the
/// workspace resource lock, before any member's message lock. A prompt takes
/// the next five in this order; the live agent handles come before the pending control
/// requests and the acknowledgement waiters; the approval server's own locks
/// nest inside the live handles. The leaves are never held with another
/// session lock.
enum class LockRank : std::uint8_t {
    TeamLeadStart = 1,        ///< the start lock of a Team lead ("lead-start:{id}")
    TeamConfigMutation,       ///< the Team run's configuration-mutation lock
    TeamResource,             ///< a Team workspace resource lock
    MessageLock,              ///< the session's message lock (a Team prompt guard)
    LifecycleClaim,           ///< the session lifecycle claim
    WorktreeLifecycle,        ///< the worktree lifecycle lock
    ManagedSessionTeardown,   ///< an orchestration-managed session's teardown lock
    OrchestrationEffectFence, ///< an orchestration run's effect fence
    TeamTurnDispatch,         ///< the Team run's turn-dispatch lock
    TeamAdmission,            ///< the Team turn admission
    SessionSummaries,         ///< the live session records
    LiveHandles,              ///< the live agent handles
    PendingControlRequests,   ///< control requests awaiting their response
    AcknowledgementWaiters,   ///< waiters of permission-mode acknowledgements
    ApprovalDecision,         ///< the approval server's receipts, waiters and owners
    SessionModes,             ///< leaf: the recorded permission modes
    CodexRecords,             ///< leaf: Codex multi-agent states and service tiers
};

/// "MessageLock", "LifecycleClaim", ... as violations name the ranks.
std::string_view lock_rank_name(LockRank rank);

/// Marks that the current thread holds a lock of one rank from construction
/// to destruction (or release()). Construct it before the lock is taken, so a
/// wrong order is reported before it can deadlock. Bound to its thread: it is
/// neither copied nor moved.
class LockRankScope {
public:
    explicit LockRankScope(LockRank rank);
    ~LockRankScope();
    LockRankScope(LockRankScope const&) = delete;
    LockRankScope& operator=(LockRankScope const&) = delete;

    /// Ends the mark early; the destructor then does nothing.
    void release();

private:
    LockRank rank_;
    bool held_ = true;
};

/// How many violations were seen in this process so far.
std::uint64_t lock_rank_violations();

/// A lock guard with the rank mark taken before it and dropped after it.
template <class Guard>
struct RankedGuard {
    LockRankScope rank;
    Guard guard;

    decltype(auto) operator->() const { return guard.operator->(); }
    decltype(auto) operator*() const { return *guard; }
};

/// Marks the rank, then waits for the lock of an AsyncLocked field.
template <class Locked>
RankedGuard<decltype(std::declval<Locked&>().lock())> lock_ranked(Locked& locked, LockRank rank) {
    return {LockRankScope(rank), locked.lock()};
}

}  // namespace ravel::session
