/*
 * Exercises the job queue: merging, eviction, draining and retry delays. Jobs are made from a
 * trigger, a workspace key and a path list, then enqueued and inspected through a copy of the
 * queue or by draining it. Where timing matters, the tests pass explicit time points, so no test
 * sleeps. Marking a workspace as in flight holds its queued jobs back from draining until a
 * failure or a cancellation releases it.
 */
#include <gtest/gtest.h>

#include "project_context/scheduler.h"

namespace ravel::project_context {
namespace {

using namespace std::chrono_literals;
using Clock = SchedulerClock;

TEST(Scheduler, BurstsMergeIntoOneDebouncedJob) {
    Scheduler scheduler(256);
    // A fixed point on the clock makes the due times below exact values.
    auto const t0 = Clock::time_point{} + 100s;
    auto first = scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "ws", {"a", "b"}, t0));
    auto second = scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "ws", {"b", "c"}, t0 + 300ms));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    auto jobs = scheduler.queued_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].paths, (std::vector<std::string>{"a", "b", "c"}));
    // The wait restarts from the latest event: 300 ms for the second change plus a 750 ms debounce
    // makes the job due 1,050 ms after t0.
    EXPECT_EQ(jobs[0].not_before, t0 + 300ms + 750ms);
    EXPECT_TRUE(jobs[0].id.starts_with("job-"));
    // The prefix takes 4 characters, which leaves 32 for the rest of the id.
    EXPECT_EQ(jobs[0].id.size(), 36u);

    // A user update takes the job over and makes it due at once.
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::UserUpdate, "ws", {"d"}, t0 + 400ms));
    jobs = scheduler.queued_jobs();
    EXPECT_EQ(jobs[0].trigger, JobTrigger::UserUpdate);
    EXPECT_EQ(jobs[0].not_before, t0 + 400ms);

    // An empty list makes it a whole-workspace job for good.
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "ws", {}, t0));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "ws", {"e"}, t0));
    EXPECT_TRUE(scheduler.queued_jobs()[0].paths.empty());

    // Different kinds stay apart.
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::SessionStart, "ws", {}, t0));
    EXPECT_EQ(scheduler.queued(), 2u);
}

TEST(Scheduler, PathListOverflowBecomesWholeWorkspace) {
    Scheduler scheduler(4);
    std::vector<std::string> paths;
    for (int i = 0; i < 4096; ++i) paths.push_back("p" + std::to_string(i));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "ws", paths));
    // 4,096 paths is the longest list that is kept. One further distinct path empties it, and an
    // empty list stands for the whole workspace, so no change is lost.
    EXPECT_EQ(scheduler.queued_jobs()[0].paths.size(), 4096u);
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "ws", {"new"}));
    EXPECT_TRUE(scheduler.queued_jobs()[0].paths.empty());
}

TEST(Scheduler, FullQueueEvictsTheLeastImportantOrDrops) {
    auto const t0 = Clock::time_point{} + 100s;
    Scheduler scheduler(3);
    // With three slots taken, the project-open job must push out a file-change job. The one for
    // "b" goes, while "a", due a second later, stays.
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "a", {}, t0 + 2s));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "b", {}, t0 + 1s));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::UserUpdate, "c", {}, t0));
    auto id = scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::ProjectOpen, "d", {}, t0));
    ASSERT_TRUE(id);
    std::vector<std::string> keys;
    for (auto const& job : scheduler.queued_jobs()) keys.push_back(job.workspace_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));

    Scheduler important(2);
    important.enqueue_tracked(Job::for_trigger(JobTrigger::ProjectOpen, "a", {}));
    important.enqueue_tracked(Job::for_trigger(JobTrigger::UserRebuild, "b", {}));
    // A newcomer has to outrank something already queued. This one only ties with the job for "a",
    // so it is dropped and no id comes back.
    EXPECT_FALSE(important.enqueue_tracked(Job::for_trigger(JobTrigger::ProjectOpen, "c", {})));
}

TEST(Scheduler, DrainOrdersByKindAndSkipsWorkspacesInFlight) {
    auto const t0 = Clock::time_point{} + 100s;
    Scheduler scheduler(16);
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::UserUpdate, "a", {}, t0));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::UserRebuild, "a", {}, t0 + 1s));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::UserUpdate, "busy", {}, t0));
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, "later", {}, t0 + 1s));
    EXPECT_TRUE(scheduler.try_begin("busy"));
    EXPECT_FALSE(scheduler.try_begin("busy"));
    // At t0 + 1s both jobs for "a" are due, the rebuild exactly on the boundary. "busy" is held
    // back by its in-flight mark, and "later" still has its debounce to wait out.
    auto ready = scheduler.drain_ready(t0 + 1s);
    ASSERT_EQ(ready.size(), 2u);
    // The rebuild comes first although it fell due a second after the update: kind outweighs due
    // time.
    EXPECT_EQ(ready[0].kind, JobKind::Rebuild);
    EXPECT_EQ(ready[1].kind, JobKind::Incremental);
    EXPECT_EQ(scheduler.queued(), 2u);
    EXPECT_EQ(scheduler.cancel_workspace("busy"), 1u);
    // Cancelling removed the queued job and also cleared the in-flight mark, so the workspace can
    // begin again. Only "later" remains for the clear below.
    EXPECT_TRUE(scheduler.try_begin("busy"));
    EXPECT_EQ(scheduler.clear(), 1u);
}

TEST(Scheduler, FailuresBackOffWithStableJitter) {
    struct Case {
        std::uint32_t n;
        std::int64_t low_ms, high_ms;
    };
    // The base starts at 2,000 ms and doubles per failure: the seventh gives 2,000 * 64 = 128,000.
    // The eighth would give 256,000 but is held at 240,000. Failure 40 checks that a large count
    // stays at that ceiling instead of overflowing.
    for (auto c : {Case{1, 2000, 2500}, Case{2, 4000, 5000}, Case{7, 128000, 160000}, Case{8, 240000, 300000},
                   Case{40, 240000, 300000}}) {
        auto const delay = failure_backoff(c.n, "job-0123").count();
        EXPECT_GE(delay, c.low_ms) << c.n;
        EXPECT_LE(delay, c.high_ms) << c.n;  // the jitter reaches a quarter of the base
        // The same count and job id give the same delay, so the jitter is not drawn afresh on each
        // call.
        EXPECT_EQ(delay, failure_backoff(c.n, "job-0123").count());
    }
    auto const t0 = Clock::time_point{} + 100s;
    Scheduler scheduler(4);
    Job job = Job::for_trigger(JobTrigger::UserUpdate, "ws", {}, t0);
    ASSERT_TRUE(scheduler.try_begin("ws"));
    // Recording a failure does two things: it releases the workspace and queues the job again, due
    // after the returned delay.
    auto delay = scheduler.note_failure(job, t0);
    EXPECT_TRUE(scheduler.try_begin("ws"));  // no longer in flight
    ASSERT_EQ(scheduler.queued(), 1u);
    EXPECT_EQ(scheduler.queued_jobs()[0].not_before, t0 + delay);
    // The second failure in a row uses the doubled base, hence at least 4,000 ms.
    auto second = scheduler.note_failure(job, t0);
    EXPECT_GE(second.count(), 4000);
    EXPECT_EQ(scheduler.queued(), 1u);  // merged into the queued retry
    // Success resets the failure count, so the next failure starts from the 2,000 ms base again.
    scheduler.note_success("ws");
    // Back at the first delay; the job's random id may give the whole jitter.
    EXPECT_LE(scheduler.note_failure(job, t0).count(), 2500);
}

}  // namespace
}  // namespace ravel::project_context
