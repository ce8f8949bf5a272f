/*
 * Tests the check that notices a front end which no longer answers after sleep, in its three
 * stages. WakeHealthCheck is driven pass by pass with a scripted clock and probe outcome, and its
 * streak, recovery levels and log records are compared. The probe is run against a fake shell with
 * a second thread playing the front end. Recovery is then called level by level, and its effects
 * are read from the fake window, the flag and the wake log.
 */
#include "lifecycle/wake_observer.h"

#include <gtest/gtest.h>

#include "log_dir_fixture.h"
#include "storage/storage_test_support.h"
#include "support/fake_shell.h"
#include "support/sync.h"

namespace ravel::test {
namespace {

using namespace std::chrono;

// Drives the health check with a scripted clock and probe.
struct WakeHarness {
    // The atomics are held by shared pointers, so what a test stores through signals is what the
    // check reads.
    WakeSignals signals{std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<std::int64_t>>(0), std::make_shared<std::atomic<bool>>(false)};
    SystemTime clock = sys_days{year{2026} / 1 / 1};
    ProbeOutcome next = ProbeOutcome::Answered;
    std::vector<std::string> records;
    std::vector<int> levels;
    // Declared last because it is built from signals and from callbacks that use the members
    // above. The callbacks hold this, so a harness must not be copied or moved.
    WakeHealthCheck check{signals,
                          {.wall_clock = [this] { return clock; },
                           .probe = [this] { return next; },
                           .recover = [this](std::uint8_t level) { levels.push_back(level); },
                           .record = [this](std::string_view line) { records.emplace_back(line); }}};

    // The clock moves before the cycle runs, so the check sees a gap of exactly the given length
    // since the previous pass.
    void pass(ProbeOutcome outcome, seconds advance = seconds(30)) {
        clock += advance;
        next = outcome;
        check.cycle();
    }
    std::int64_t now_epoch() const { return duration_cast<seconds>(clock.time_since_epoch()).count(); }
};

TEST(WakeHealthCheck, FiveMissesEscalateAndThenStartAgain) {
    WakeHarness h;
    for (int i = 0; i < 6; ++i) h.pass(ProbeOutcome::Unanswered);
    // The first miss gives level 0, misses two to four level 1 and the fifth level 2. After that
    // the streak starts afresh, so the sixth miss is again a first one at level 0.
    EXPECT_EQ(h.levels, (std::vector<int>{0, 1, 1, 1, 2, 0}));
    EXPECT_EQ(h.check.streak(), 1u);
    EXPECT_EQ(h.records[0], "rs:stale-pong | timeout_s=10 | streak=1");
    EXPECT_EQ(h.records[4], "rs:stale-pong | timeout_s=10 | streak=5");
    EXPECT_EQ(h.records[5], "rs:stale-pong | timeout_s=10 | streak=1");
}

TEST(WakeHealthCheck, AnswersResetTheStreakAndClosedWindowsLeaveIt) {
    WakeHarness h;
    h.pass(ProbeOutcome::Unanswered);
    h.pass(ProbeOutcome::Unanswered);
    // A closed window is neither a miss nor an answer: the streak stays at 2 and no recovery is
    // run, which is why only two levels are recorded.
    h.pass(ProbeOutcome::NoWindow);
    EXPECT_EQ(h.check.streak(), 2u);
    h.pass(ProbeOutcome::Answered);
    EXPECT_EQ(h.check.streak(), 0u);
    EXPECT_EQ(h.levels, (std::vector<int>{0, 1}));
    EXPECT_EQ(h.records[2], "rs:window-closed");
    EXPECT_EQ(h.records[3], "rs:check-alive");
}

TEST(WakeHealthCheck, SuppressionReasons) {
    struct Case {
        std::string name;
        bool asleep = false;
        std::int64_t wake_age = -1;  // seconds before the pass; -1 none
        seconds advance = seconds(30);
        std::vector<std::string> want;
    };
    // Each case follows one earlier miss, so an unsuppressed pass reports streak=2. The grace
    // after a wake covers 44 seconds but not 45, and a gap must exceed 60 seconds to count. A wake
    // time in the future gives no grace. A long gap is logged even when sleep is the reason
    // finally given.
    Case const cases[] = {
        {.name = "asleep", .asleep = true, .want = {"rs:stale-suppressed | reason=SystemAsleep"}},
        {.name = "woke 44 s ago", .wake_age = 44, .want = {"rs:stale-suppressed | reason=PostWakeGrace"}},
        {.name = "woke 30 s ago", .wake_age = 30, .want = {"rs:stale-suppressed | reason=PostWakeGrace"}},
        {.name = "woke 45 s ago", .wake_age = 45, .want = {"rs:stale-pong | timeout_s=10 | streak=2"}},
        {.name = "wake time in the future", .wake_age = -10, .want = {"rs:stale-pong | timeout_s=10 | streak=2"}},
        {.name = "gap of exactly 60 s", .advance = seconds(60), .want = {"rs:stale-pong | timeout_s=10 | streak=2"}},
        {.name = "gap above 60 s",
         .advance = seconds(61),
         .want = {"rs:long-gap | gap_s=61", "rs:stale-suppressed | reason=WallClockGap"}},
        {.name = "asleep wins over a gap",
         .asleep = true,
         .advance = seconds(90),
         .want = {"rs:long-gap | gap_s=90", "rs:stale-suppressed | reason=SystemAsleep"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WakeHarness h;
        h.pass(ProbeOutcome::Unanswered);  // streak 1
        h.records.clear();
        // Set only after the first pass, which would otherwise be suppressed and leave no streak
        // to test.
        h.signals.system_asleep->store(c.asleep);
        if (c.wake_age != -1) {
            // The age is meant at the time of the second pass, which moves the clock first. With
            // an advance of 30 and an age of 44, the wake is stored 14 seconds before the current
            // clock.
            std::int64_t pass_epoch = h.now_epoch() + duration_cast<seconds>(c.advance).count();
            h.signals.last_wake_epoch_secs->store(pass_epoch - c.wake_age);
        }
        h.pass(ProbeOutcome::Unanswered, c.advance);
        EXPECT_EQ(h.records, c.want);
        bool suppressed = c.want.back().starts_with("rs:stale-suppressed");
        // Suppression does more than skip a miss: it also takes the streak from 1 back to 0.
        EXPECT_EQ(h.check.streak(), suppressed ? 0u : 2u);
    }
}

TEST(WakeHealthCheck, AClockSetBackwardsIsNoGap) {
    WakeHarness h;
    // The difference is minus 7200 seconds. It must be handled as signed, or it would look like a
    // huge gap and suppress the miss.
    h.pass(ProbeOutcome::Unanswered, -hours(2));
    EXPECT_EQ(h.records, std::vector<std::string>{"rs:stale-pong | timeout_s=10 | streak=1"});
}

TEST(WakeProbe, AnsweredWhenThePongCounterRisesInTime) {
    FakeShell shell;
    std::atomic<std::uint64_t> counter{0};
    // Raises the counter only once the event has been seen, so the rise is a reply to this probe.
    // The thread uses locals by reference and must be joined before they go.
    std::thread answer([&] {
        ASSERT_TRUE(eventually([&] { return !shell.events("wake-from-sleep").empty(); }));
        counter.fetch_add(1);
    });
    EXPECT_EQ(probe_front_end(shell, counter, seconds(10), milliseconds(5)), ProbeOutcome::Answered);
    answer.join();
    EXPECT_EQ(shell.events("wake-from-sleep").size(), 1u);
    EXPECT_TRUE(shell.events("wake-from-sleep")[0].payload.is_null());

    // The counter still stands at 1 from the first probe. Only a rise during the new probe counts,
    // so this one times out.
    EXPECT_EQ(probe_front_end(shell, counter, milliseconds(30), milliseconds(5)), ProbeOutcome::Unanswered);
    {
        // A probe that cannot go out counts as no window, without waiting.
        LogCapture logs;
        shell.fail_emits("page gone");
        auto started = steady_clock::now();
        EXPECT_EQ(probe_front_end(shell, counter, seconds(10), milliseconds(5)), ProbeOutcome::NoWindow);
        // Far below the 10-second timeout, which shows that the failed emit ended the probe at
        // once.
        EXPECT_LT(steady_clock::now() - started, seconds(5));
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning [lifecycle] failed to emit wake-from-sleep: page gone"});
        // Emitting works again, so the last NoWindow can only come from the removed window.
        shell.fail_emits(std::nullopt);
    }
    shell.remove_window("main");
    EXPECT_EQ(probe_front_end(shell, counter, milliseconds(30), milliseconds(5)), ProbeOutcome::NoWindow);
}

TEST(WakeRecovery, LevelsActOnTheMainWindowAndTheFlag) {
    ScopedStateHome logs;
    FakeShell shell;
    std::atomic<bool> flag{false};
    auto main = shell.fake_window("main");
    run_recovery(shell, 0, &flag);
    EXPECT_EQ(main->repaint_count(), 1);
    run_recovery(shell, 1, &flag);
    // Level 1 repaints as level 0 does and also runs a script that does nothing, to nudge the
    // page. The flag stays clear until level 2, which sets it and reloads.
    EXPECT_EQ(main->repaint_count(), 2);
    EXPECT_EQ(main->scripts(), std::vector<std::string>{"void 0"});
    EXPECT_FALSE(flag.load());
    run_recovery(shell, 2, &flag);
    EXPECT_TRUE(flag.load());
    EXPECT_EQ(main->reload_count(), 1);

    shell.remove_window("main");
    // Cleared so that the next check proves the flag is set even when there is no window to
    // reload.
    flag = false;
    run_recovery(shell, 2, &flag);  // no window: the flag is still set
    EXPECT_TRUE(flag.load());
    run_recovery(shell, 2, nullptr);  // no application state: the reload is still tried
    shell.add_window("main");
    run_recovery(shell, 1, &flag);
    // The skipped reload appears twice, once with the flag and once with a null pointer. The last
    // two lines show that recovery works again on the window added afterwards.
    EXPECT_EQ(logs.lines("wake"),
              (std::vector<std::string>{"rs:repaint-issued", "rs:repaint-issued", "rs:eval-nudge", "rs:reload-issued",
                                        "rs:reload-skipped | reason=window-missing",
                                        "rs:reload-skipped | reason=window-missing", "rs:repaint-issued",
                                        "rs:eval-nudge"}));
}

}  // namespace
}  // namespace ravel::test
