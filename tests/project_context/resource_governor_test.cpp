/*
 * These tests check when background work must hold back: after user activity, during builds, under
 * machine conditions, and after long jobs or bursts of file events. Times are passed in as
 * arguments, so windows of many seconds are tested without waiting. Asking whether to pause also
 * changes state: a yes raises the backoff level, a no resets it, and the poll interval is computed
 * from that level.
 */
#include <gtest/gtest.h>

#include "project_context/resource_governor.h"

namespace ravel::project_context {
namespace {

using namespace std::chrono_literals;
using Clock = ResourceGovernor::Clock;

// A fixed instant well past the clock's epoch, from which the tests count forward.
Clock::time_point const t0 = Clock::time_point{} + 1000s;

TEST(ResourceGovernor, ActivityPausesForItsWindow) {
    ResourceGovernor governor;
    EXPECT_FALSE(governor.should_pause_at(t0));
    governor.note_activity_at("prompt_dispatch", t0);
    EXPECT_TRUE(governor.should_pause_at(t0));
    EXPECT_TRUE(governor.should_pause_at(t0 + 4900ms));
    // Two pausing answers gave level 2. The window is 5 s with its end excluded: 4.9 s still
    // pauses, 5 s does not, and that refusal resets the level.
    EXPECT_EQ(governor.backoff_level(), 2u);
    EXPECT_FALSE(governor.should_pause_at(t0 + 5s));
    EXPECT_EQ(governor.backoff_level(), 0u);

    // An unknown activity name opens no window, even at the very moment it is noted.
    governor.note_activity_at("  made_up  ", t0 + 5s);
    EXPECT_FALSE(governor.should_pause_at(t0 + 5s));
}

TEST(ResourceGovernor, RunningBuildsPauseUntilTheyEnd) {
    ResourceGovernor governor;
    // Names are trimmed and matched without regard to case. A started build pauses at 60 s, long
    // after a 5 s window would have closed.
    governor.note_activity_at("  Build_START ", t0);
    EXPECT_TRUE(governor.should_pause_at(t0 + 60s));
    governor.note_activity_at("build_end", t0 + 60s);
    // One end too many must not upset the count of running builds; the later "build" note opens an
    // ordinary window, from 70 s to 75 s.
    governor.note_activity_at("build_end", t0 + 60s);
    EXPECT_FALSE(governor.should_pause_at(t0 + 66s));
    governor.note_activity_at("build", t0 + 70s);  // no running build
    EXPECT_TRUE(governor.should_pause_at(t0 + 74s));
    EXPECT_FALSE(governor.should_pause_at(t0 + 75s));
}

TEST(ResourceGovernor, MachineFlagsPauseAndReleaseAtOnce) {
    ResourceGovernor governor;
    governor.set_system_asleep(true, t0);
    EXPECT_TRUE(governor.should_pause_at(t0 + 100s));
    governor.set_system_asleep(false);
    EXPECT_EQ(governor.backoff_level(), 0u);
    EXPECT_FALSE(governor.should_pause_at(t0 + 1s));
    // Thermal levels 3 and 4 pause, while level 2 releases again without any waiting window.
    for (std::uint8_t level : {3, 4}) {
        governor.set_thermal_pressure(level);
        EXPECT_TRUE(governor.should_pause_at(t0));
    }
    governor.set_thermal_pressure(2);
    EXPECT_FALSE(governor.should_pause_at(t0));
    governor.set_low_power_mode(true);
    EXPECT_TRUE(governor.should_pause_at(t0));
    governor.set_low_power_mode(false);
    EXPECT_FALSE(governor.should_pause_at(t0));
    governor.shut_down(t0);
    EXPECT_TRUE(governor.should_pause_at(t0 + 1000s));
}

TEST(ResourceGovernor, LongJobsAndEventStorms) {
    ResourceGovernor governor;
    EXPECT_FALSE(governor.note_job_duration_at(2500ms, t0));
    // Durations add up within a window, and the limit must be exceeded: 2.5 s and 2.5 s make
    // exactly 5 s and pass, one more millisecond trips it.
    EXPECT_FALSE(governor.note_job_duration_at(2500ms, t0 + 1s));  // exactly 5 s
    EXPECT_TRUE(governor.note_job_duration_at(1ms, t0 + 2s));
    ResourceGovernor other;
    EXPECT_FALSE(other.note_job_duration_at(3s, t0));
    // Together the two jobs would make 5.5 s, but they lie 11 s apart and only the second still
    // counts.
    EXPECT_FALSE(other.note_job_duration_at(2500ms, t0 + 11s));  // the first left the window

    ResourceGovernor storms;
    EXPECT_FALSE(storms.note_watch_events_at(0, t0));
    EXPECT_FALSE(storms.note_watch_events_at(63, t0));
    // 0, 63 and 1 add up to 64 events within half a second, which counts as a storm. A single
    // large batch does so too, and 2 s later the sum starts afresh.
    EXPECT_TRUE(storms.note_watch_events_at(1, t0 + 500ms));
    ResourceGovernor big;
    EXPECT_TRUE(big.note_watch_events_at(1000, t0));
    EXPECT_FALSE(big.note_watch_events_at(1, t0 + 2s));
}

TEST(ResourceGovernor, PollIntervalDoublesPerLevelUpTo30Seconds) {
    struct Case {
        std::uint32_t level;
        std::chrono::milliseconds base, expected;
    };
    // 250 ms doubled three times is 2 s; seven times would be 32 s and is held at 30 s. A base of
    // 60 s stays as it is, because the cap never shortens the interval asked for.
    for (auto c : {Case{0, 250ms, 250ms}, Case{1, 250ms, 500ms}, Case{3, 250ms, 2s}, Case{7, 250ms, 30s},
                   Case{20, 250ms, 30s}, Case{2, 60s, 60s}}) {
        ResourceGovernor governor;
        governor.note_activity_at("sleep", t0);
        // Each call at t0 lies inside the activity window, so it pauses and raises the level by
        // one.
        for (std::uint32_t i = 0; i < c.level; ++i) governor.should_pause_at(t0);
        EXPECT_EQ(governor.poll_interval(c.base), c.expected) << c.level;
    }
}

TEST(SuspendDetector, ASuspendShowsAsTheBootClockRunningAhead) {
    SuspendDetector detector(2s);
    // The first reading has nothing to be compared with, so it cannot report a suspend. Values are
    // in nanoseconds, boot clock first.
    EXPECT_FALSE(detector.observe({10'000'000'000, 10'000'000'000}));
    EXPECT_FALSE(detector.observe({15'000'000'000, 15'000'000'000}));  // both advanced alike
    // The boot clock advanced 45 s and the other 1 s; the 44 s between them exceed the 2 s
    // threshold. The next reading is compared with this one, so a suspend is reported once.
    EXPECT_TRUE(detector.observe({60'000'000'000, 16'000'000'000}));   // 44 s asleep
    EXPECT_FALSE(detector.observe({61'000'000'000, 17'000'000'000}));
}

}  // namespace
}  // namespace ravel::project_context
