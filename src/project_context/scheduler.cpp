/*
 * Queues project context jobs in memory, with at most one queued job for each pair of workspace
 * and kind. Callers enqueue, take due jobs with drain_ready, claim the workspace with try_begin
 * and report back through note_success or note_failure, which puts the job back with a growing
 * delay. One mutex guards the queue, the set of workspaces in flight and the failure counts.
 */
#include "project_context/scheduler.h"

#include <algorithm>
#include <limits>

#include "core/random.h"

namespace ravel::project_context {

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(750);
// A merged list that would grow past this is replaced by the empty list.
constexpr std::size_t kMaxPaths = 4096;

// Decides which trigger survives a merge; a tie keeps the queued one. Merging happens only within
// a kind, so for incremental jobs a queued Commit (4) outlasts a PostTurn (3) and gives way to a
// UserUpdate (5).
int merge_rank(JobTrigger trigger) {
    switch (trigger) {
    case JobTrigger::ProjectOpen: return 1;
    case JobTrigger::SessionStart: return 1;
    case JobTrigger::FileChange: return 0;
    case JobTrigger::GitHead: return 1;
    case JobTrigger::Worktree: return 2;
    case JobTrigger::Commit: return 4;
    case JobTrigger::PostTurn: return 3;
    case JobTrigger::UserUpdate: return 5;
    case JobTrigger::UserRebuild: return 6;
    case JobTrigger::IdleReconcile: return 0;
    case JobTrigger::Maintenance: return 0;
    }
    return 0;
}

// 64-bit FNV-1a; the same job id gives the same jitter in failure_backoff.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Must be called with the mutex held. The queued job keeps its id, so ids handed out earlier stay
// valid.
void merge_into(Job& queued, Job&& incoming) {
    if (merge_rank(incoming.trigger) > merge_rank(queued.trigger)) queued.trigger = incoming.trigger;
    // In a merge an empty path list is the widest scope: it replaces any list, and a queued job
    // that already has it takes no paths.
    if (incoming.paths.empty()) {
        queued.paths.clear();
    } else if (!queued.paths.empty()) {
        for (auto& path : incoming.paths) {
            if (queued.paths.size() >= kMaxPaths) {
                // Stops right after clearing, since adding the remaining paths would narrow the
                // scope again.
                queued.paths.clear();
                break;
            }
            if (std::find(queued.paths.begin(), queued.paths.end(), path) == queued.paths.end())
                queued.paths.push_back(std::move(path));
        }
    }
    // Two debounced triggers restart the wait: events at 0 ms and 500 ms give a start at 1250 ms,
    // not 750. With any other trigger the earlier time wins. The trigger was already raised above,
    // so a UserUpdate merged into a waiting FileChange runs without the delay.
    if (is_debounced(queued.trigger) && is_debounced(incoming.trigger))
        queued.not_before = incoming.not_before;
    else
        queued.not_before = std::min(queued.not_before, incoming.not_before);
}

}  // namespace

std::string_view job_kind_text(JobKind kind) {
    switch (kind) {
    case JobKind::Reconcile: return "reconcile";
    case JobKind::Prune: return "prune";
    case JobKind::Incremental: return "incremental";
    case JobKind::Bootstrap: return "bootstrap";
    case JobKind::Rebuild: return "rebuild";
    }
    return "reconcile";
}

std::string_view job_trigger_text(JobTrigger trigger) {
    switch (trigger) {
    case JobTrigger::ProjectOpen: return "project_open";
    case JobTrigger::SessionStart: return "session_start";
    case JobTrigger::FileChange: return "file_change";
    case JobTrigger::GitHead: return "git_head";
    case JobTrigger::Worktree: return "worktree";
    case JobTrigger::Commit: return "commit";
    case JobTrigger::PostTurn: return "post_turn";
    case JobTrigger::UserUpdate: return "user_update";
    case JobTrigger::UserRebuild: return "user_rebuild";
    case JobTrigger::IdleReconcile: return "idle_reconcile";
    case JobTrigger::Maintenance: return "maintenance";
    }
    return "maintenance";
}

// The kind also sets priority: drain_ready and the eviction in enqueue_tracked compare kinds by
// their enum order, so reordering JobKind changes both.
JobKind kind_of(JobTrigger trigger) {
    switch (trigger) {
    case JobTrigger::ProjectOpen:
    case JobTrigger::SessionStart:
    case JobTrigger::Worktree: return JobKind::Bootstrap;
    case JobTrigger::FileChange:
    case JobTrigger::GitHead:
    case JobTrigger::Commit:
    case JobTrigger::PostTurn:
    case JobTrigger::UserUpdate: return JobKind::Incremental;
    case JobTrigger::UserRebuild: return JobKind::Rebuild;
    case JobTrigger::IdleReconcile: return JobKind::Reconcile;
    case JobTrigger::Maintenance: return JobKind::Prune;
    }
    return JobKind::Reconcile;
}

// UserUpdate is left out although it is incremental too, so a request by the user starts without
// waiting.
bool is_debounced(JobTrigger trigger) {
    return trigger == JobTrigger::FileChange || trigger == JobTrigger::GitHead || trigger == JobTrigger::Commit ||
           trigger == JobTrigger::PostTurn;
}

Job Job::for_trigger(JobTrigger trigger, std::string workspace_key, std::vector<std::string> paths,
                     SchedulerClock::time_point now) {
    Job job;
    job.id = "job-" + uuid_v4_simple();
    job.workspace_key = std::move(workspace_key);
    job.paths = std::move(paths);
    job.not_before = is_debounced(trigger) ? now + kDebounce : now;
    job.kind = kind_of(trigger);
    job.trigger = trigger;
    return job;
}

// Doubles from 2 s per failure up to 240 s and adds up to a quarter as jitter. n = 1 gives 2000 ms
// plus 0 to 500; n = 8 would give 256000, is capped at 240000 and gets 0 to 60000 more. An n of 0
// counts as 1, and the shift limit keeps the product from overflowing.
std::chrono::milliseconds failure_backoff(std::uint32_t n, std::string_view job_id) {
    std::uint32_t const shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 20);
    std::uint64_t const base = std::min<std::uint64_t>(2000ULL << shift, 240000ULL);
    std::uint64_t const jitter = fnv1a(job_id) % ((base / 4) | 1ULL);
    return std::chrono::milliseconds(base + jitter);
}

Scheduler::Scheduler(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Returns the id of the queued job that now carries the work, which after a merge is the older
// job's id. nullopt means the queue is full and holds nothing that may be evicted.
std::optional<std::string> Scheduler::enqueue_tracked(Job job) {
    std::lock_guard lock(mutex_);
    for (auto& queued : queue_) {
        if (queued.kind != job.kind || queued.workspace_key != job.workspace_key) continue;
        merge_into(queued, std::move(job));
        return queued.id;
    }
    if (queue_.size() < capacity_) {
        queue_.push_back(std::move(job));
        return queue_.back().id;
    }
    auto victim = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        // Kinds above Incremental and updates asked for by the user are never evicted. Among the
        // others the lowest kind goes first, then the one due earliest.
        if (it->kind > JobKind::Incremental || it->trigger == JobTrigger::UserUpdate) continue;
        if (victim == queue_.end() || it->kind < victim->kind ||
            (it->kind == victim->kind && it->not_before < victim->not_before))
            victim = it;
    }
    if (victim == queue_.end()) return std::nullopt;
    queue_.erase(victim);
    queue_.push_back(std::move(job));
    return queue_.back().id;
}

// Removes the due jobs from the queue but does not mark their workspaces as in flight. Two kinds
// for one workspace can come back together, so the caller has to win try_begin before running
// each.
std::vector<Job> Scheduler::drain_ready(SchedulerClock::time_point now) {
    std::vector<Job> ready;
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> const in_flight = in_flight_;
        std::vector<Job> waiting;
        for (auto& job : queue_) {
            if (job.not_before <= now && !in_flight.contains(job.workspace_key))
                ready.push_back(std::move(job));
            else
                waiting.push_back(std::move(job));
        }
        queue_ = std::move(waiting);
    }
    // Higher kinds come first, then the job that was due earlier.
    std::stable_sort(ready.begin(), ready.end(), [](Job const& a, Job const& b) {
        if (a.kind != b.kind) return a.kind > b.kind;
        return a.not_before < b.not_before;
    });
    return ready;
}

// Claims the whole workspace, not one job; false means another run holds it.
bool Scheduler::try_begin(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    return in_flight_.insert(workspace_key).second;
}

void Scheduler::note_success(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(workspace_key);
    // Resets the backoff, so the next failure starts again at the shortest delay.
    failures_.erase(workspace_key);
}

std::chrono::milliseconds Scheduler::note_failure(Job job, SchedulerClock::time_point now) {
    std::uint32_t n = 0;
    {
        std::lock_guard lock(mutex_);
        in_flight_.erase(job.workspace_key);
        auto& count = failures_[job.workspace_key];
        // Stops at the maximum, since wrapping to 0 would bring back the shortest delay.
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
        n = count;
    }
    auto const delay = failure_backoff(n, job.id);
    job.not_before = now + delay;
    std::lock_guard lock(mutex_);
    // The lock was released in between, so a job of the same kind may have been queued meanwhile.
    // It is kept and pushed back to the later of the two times, which stops it from cutting the
    // backoff short.
    for (auto& queued : queue_) {
        if (queued.kind != job.kind || queued.workspace_key != job.workspace_key) continue;
        queued.not_before = std::max(queued.not_before, job.not_before);
        return delay;
    }
    // Takes a free slot only; unlike enqueue_tracked, it evicts nothing.
    if (queue_.size() < capacity_) queue_.push_back(std::move(job));
    return delay;
}

// Returns the number of queued jobs removed. A running job is not stopped; only its in-flight mark
// and the failure count go.
std::size_t Scheduler::cancel_workspace(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    auto const removed = std::erase_if(queue_, [&](Job const& job) { return job.workspace_key == workspace_key; });
    in_flight_.erase(workspace_key);
    failures_.erase(workspace_key);
    return removed;
}

std::size_t Scheduler::clear() {
    std::lock_guard lock(mutex_);
    std::size_t const removed = queue_.size();
    queue_.clear();
    in_flight_.clear();
    failures_.clear();
    return removed;
}

std::size_t Scheduler::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// A copy taken under the lock, so it may be out of date as soon as it is returned.
std::vector<Job> Scheduler::queued_jobs() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

}  // namespace ravel::project_context
