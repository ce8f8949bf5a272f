/*
 * Keeps a list of the lock ranks each thread holds and reports a lock taken out of order. A
 * LockRankScope compares its rank with the highest one held, then adds its mark, and release()
 * takes it off again. The list is per thread and needs no lock; the shared violation count is
 * atomic.
 */
#include "session/lock_ranks.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <spdlog/spdlog.h>

namespace ravel::session {

namespace {

// The ranks the current thread holds, in the order they were taken.
std::vector<LockRank>& held_ranks() {
    thread_local std::vector<LockRank> held;
    return held;
}

std::atomic<std::uint64_t>& violation_count() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

}  // namespace

std::string_view lock_rank_name(LockRank rank) {
    switch (rank) {
    case LockRank::TeamLeadStart: return "TeamLeadStart";
    case LockRank::TeamConfigMutation: return "TeamConfigMutation";
    case LockRank::TeamResource: return "TeamResource";
    case LockRank::MessageLock: return "MessageLock";
    case LockRank::LifecycleClaim: return "LifecycleClaim";
    case LockRank::WorktreeLifecycle: return "WorktreeLifecycle";
    case LockRank::ManagedSessionTeardown: return "ManagedSessionTeardown";
    case LockRank::OrchestrationEffectFence: return "OrchestrationEffectFence";
    case LockRank::TeamTurnDispatch: return "TeamTurnDispatch";
    case LockRank::TeamAdmission: return "TeamAdmission";
    case LockRank::SessionSummaries: return "SessionSummaries";
    case LockRank::LiveHandles: return "LiveHandles";
    case LockRank::PendingControlRequests: return "PendingControlRequests";
    case LockRank::AcknowledgementWaiters: return "AcknowledgementWaiters";
    case LockRank::ApprovalDecision: return "ApprovalDecision";
    case LockRank::SessionModes: return "SessionModes";
    case LockRank::CodexRecords: return "CodexRecords";
    }
    return "Unknown";
}

LockRankScope::LockRankScope(LockRank rank) : rank_(rank) {
    auto& held = held_ranks();
    auto highest = std::max_element(held.begin(), held.end());
    // Holding MessageLock (4) and LifecycleClaim (5), a second MessageLock is reported against
    // LifecycleClaim, since 5 >= 4.
    if (highest != held.end() && *highest >= rank) {
        violation_count().fetch_add(1, std::memory_order_relaxed);
        spdlog::error("[lock-rank] {} taken while holding {}", lock_rank_name(rank), lock_rank_name(*highest));
    }
    // Added even after a violation, so that release() finds its own mark and later locks are still
    // compared with it.
    held.push_back(rank);
}

LockRankScope::~LockRankScope() { release(); }

void LockRankScope::release() {
    // A second call must do nothing, or it would remove the mark of another scope with the same
    // rank.
    if (!held_) return;
    held_ = false;
    auto& held = held_ranks();
    // Scopes usually end in reverse order; remove the latest mark of the rank.
    auto it = std::find(held.rbegin(), held.rend(), rank_);
    // The base of a reverse iterator lies one past its element, hence the step: from 4, 5, 4 the
    // last 4 goes.
    if (it != held.rend()) held.erase(std::next(it).base());
}

std::uint64_t lock_rank_violations() { return violation_count().load(std::memory_order_relaxed); }

}  // namespace ravel::session
