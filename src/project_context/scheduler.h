// The one job queue of project context: coalesces requests per workspace and
// job kind, debounces bursts, orders ready work, keeps one workspace from
// running two batches at once and backs off a workspace whose jobs fail (a
// growing delay with a jitter fixed by the job's id). The manager's queue
// holds 256 jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::project_context {

/// What a job does; higher values run first and are never evicted (>= 3).
enum class JobKind : std::uint8_t { Reconcile, Prune, Incremental, Bootstrap, Rebuild };

/// Why a job was asked for; fixes its kind, debounce and merge rank.
enum class JobTrigger : std::uint8_t {
    ProjectOpen,
    SessionStart,
    FileChange,
    GitHead,
    Worktree,
    Commit,
    PostTurn,
    UserUpdate,
    UserRebuild,
    IdleReconcile,
    Maintenance,
};

std::string_view job_kind_text(JobKind kind);
std::string_view job_trigger_text(JobTrigger trigger);
JobKind kind_of(JobTrigger trigger);
/// file_change, git_head, commit and post_turn wait 750 ms for more.
bool is_debounced(JobTrigger trigger);

using SchedulerClock = std::chrono::steady_clock;

/// One unit of queued work.
struct Job {
    std::string id;  ///< "job-" and 32 hex digits
    std::string workspace_key;
    std::vector<std::string> paths;  ///< empty: the whole workspace
    SchedulerClock::time_point not_before;
    JobKind kind = JobKind::Reconcile;
    JobTrigger trigger = JobTrigger::IdleReconcile;

    /// A new job for the trigger, due at now (+750 ms when debounced).
    static Job for_trigger(JobTrigger trigger, std::string workspace_key, std::vector<std::string> paths,
                           SchedulerClock::time_point now = SchedulerClock::now());
};

/// The queue shared by every workspace worker of one manager.
class Scheduler {
public:
    explicit Scheduler(std::size_t capacity);

    /// Queues or merges the job; the id now carrying the request, none when
    /// the full queue dropped it.
    std::optional<std::string> enqueue_tracked(Job job);
    /// Removes and answers every due job whose workspace is not in flight,
    /// rebuilds first, then by due time.
    std::vector<Job> drain_ready(SchedulerClock::time_point now = SchedulerClock::now());
    /// Marks the workspace in flight; false when it already was.
    bool try_begin(std::string const& workspace_key);
    void note_success(std::string const& workspace_key);
    /// Re-queues the job after a growing back-off; answers the delay.
    std::chrono::milliseconds note_failure(Job job, SchedulerClock::time_point now = SchedulerClock::now());
    std::size_t cancel_workspace(std::string const& workspace_key);
    std::size_t clear();

    std::size_t queued() const;
    std::vector<Job> queued_jobs() const;

private:
    mutable std::mutex mutex_;
    std::vector<Job> queue_;
    std::set<std::string> in_flight_;
    std::map<std::string, std::uint32_t> failures_;
    std::size_t capacity_;
};

/// The back-off of the n-th consecutive failure of a job (n >= 1).
std::chrono::milliseconds failure_backoff(std::uint32_t n, std::string_view job_id);

}  // namespace ravel::project_context
