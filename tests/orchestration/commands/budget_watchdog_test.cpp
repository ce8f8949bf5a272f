/*
 * Tests the pass that ends runs whose budget is used up. The run is held as recovering while its
 * sessions and gates are cleaned up, and becomes failed only when that worked; otherwise it stays
 * recovering and the next pass tries again. The count returned is of runs brought to their end.
 * The tick grid and the log of failures are tested alone, without the fixture.
 */
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "orchestration/commands/budget_watchdog.h"
#include "orchestration/commands/run_lifecycle.h"

namespace ravel::orchestration::test {
namespace {

namespace cmd = ravel::commands::orchestration;
using Status = OrchestrationRunStatus;

// The fixture's run starts at the fixture clock, long before the real now,
// so its ten-hour duration budget has run out for the watchdog.
class BudgetWatchdogTest : public CommandsFixture {};

TEST_F(BudgetWatchdogTest, APassFailsAnExpiredRunAfterItsCleanup) {
    OrchestrationRun run = running_run();
    auto pass = cmd::orchestration_budget_watchdog_tick(shell);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(*pass, 1u);
    auto detail = get_orchestration_run(*db, run.id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->run.status, Status::Failed);
    ASSERT_TRUE(detail->run.error_message);
    EXPECT_TRUE(detail->run.error_message->starts_with("Duration budget exhausted ("));
    auto types = emitted_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "run.budget_exhausted");
    EXPECT_EQ(types.back(), "run.status_changed");
    // Nothing is left for the next pass.
    EXPECT_EQ(cmd::orchestration_budget_watchdog_tick(shell).value_or(99), 0u);
}

TEST_F(BudgetWatchdogTest, AFailingTeardownIsRetriedEachPassAndLoggedOnce) {
    OrchestrationRun run = running_run();
    effects->sessions_fail = "s1 did not settle";
    cmd::WatchdogFailureLog log;
    for (int pass = 0; pass < 3; ++pass) {
        // An error from the pass would read as 99, so 0 here means a pass that succeeded but ended
        // no run.
        EXPECT_EQ(cmd::orchestration_budget_watchdog_tick(shell, &log).value_or(99), 0u);
        EXPECT_EQ(status_of(run.id), Status::Recovering);
    }
    EXPECT_EQ(effects->cancellations.load(), 3);  // retried on every pass
    // note returns false for a text it already holds for the run, so this proves that the passes
    // logged exactly this message.
    EXPECT_FALSE(log.note(run.id, "Run " + run.id +
                                      " remains recovering and retains its project lease because budget cleanup "
                                      "failed: agent sessions: s1 did not settle"));
    std::size_t const events_before = emitted_types().size();

    // While another lifecycle operation holds the run it is skipped.
    effects->sessions_fail.reset();
    {
        // The claim lasts to the end of the block. With the failure removed, only the claim can
        // keep the run recovering.
        auto held = cmd::claim_orchestration_run_lifecycle(*state, run.id);
        ASSERT_TRUE(held);
        EXPECT_EQ(cmd::orchestration_budget_watchdog_tick(shell, &log).value_or(99), 0u);
        EXPECT_EQ(status_of(run.id), Status::Recovering);
    }
    EXPECT_EQ(cmd::orchestration_budget_watchdog_tick(shell, &log).value_or(99), 1u);
    EXPECT_EQ(status_of(run.id), Status::Failed);
    EXPECT_GT(emitted_types().size(), events_before);
}

TEST_F(BudgetWatchdogTest, TheCommandReplaysAPreparedExhaustionAndRefusesAnother) {
    OrchestrationRun run = running_run();
    effects->gates_fail = "gate busy";
    // The failed cleanup leaves the run recovering with the duration exhaustion prepared. From
    // there the same kind can be repeated, but cost would need a running run.
    EXPECT_FALSE(cmd::terminalize_budget_after_owned_cleanup(shell, *state, {run.id, "duration", std::nullopt}));
    EXPECT_EQ(cmd::terminalize_budget_after_owned_cleanup(shell, *state, {run.id, "cost", std::nullopt}).error(),
              std::string(kRefused) + "V2 budget preparation requires a running run, found recovering");
    effects->gates_fail.reset();
    auto done = cmd::terminalize_budget_after_owned_cleanup(shell, *state, {run.id, "duration", std::nullopt});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->run.status, Status::Failed);
    std::size_t const events = emitted_types().size();
    // Repeating the command on a run that has already failed succeeds and emits nothing more.
    auto replay = cmd::terminalize_budget_after_owned_cleanup(shell, *state, {run.id, "duration", std::nullopt});
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(emitted_types().size(), events);
}

TEST(WatchdogGrid, MissedTicksAreDroppedAndTheGridKept) {
    using namespace std::chrono;
    auto const start = steady_clock::time_point{} + seconds(100);
    struct Case {
        milliseconds now_after_start, next_after_start;
    };
    // The next tick is the first grid point strictly after now: at 250 ms it is 500, and at 1,337
    // ms five full steps have passed, so it is 6 * 250 = 1,500.
    Case const cases[] = {{0ms, 250ms}, {10ms, 250ms}, {249ms, 250ms}, {250ms, 500ms}, {1'337ms, 1'500ms}};
    for (Case const& c : cases)
        EXPECT_EQ(cmd::next_watchdog_tick(start, start + c.now_after_start, 250ms) - start, c.next_after_start)
            << c.now_after_start.count();
}

TEST(WatchdogFailureLog, LogsAFailureOnceUntilItChangesOrTheRunLeaves) {
    // The log keeps the last text for each run. retain drops runs not in its list, so r logs b
    // again, while q is held until forget removes it.
    cmd::WatchdogFailureLog log;
    EXPECT_TRUE(log.note("r", "a"));
    EXPECT_FALSE(log.note("r", "a"));
    EXPECT_TRUE(log.note("r", "b"));
    EXPECT_TRUE(log.note("q", "b"));
    log.retain({"q"});
    EXPECT_TRUE(log.note("r", "b"));
    log.forget("q");
    EXPECT_TRUE(log.note("q", "b"));
}

}  // namespace
}  // namespace ravel::orchestration::test
