/*
 * Exercises the store's budget entry points on a running run, with a clock that the tests set by
 * hand. The first test moves the clock across the run's deadline: the scan finds the run, the
 * preparation proves the exhaustion and puts the run into recovery, and a repeat changes nothing.
 * The second asks for permission to dispatch a prompt before the step runs, while it runs and at
 * the deadline.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/budgets.h"
#include "orchestration/store/steps.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// The fixture plan's budget allows 36,000,000 ms from the run's start.
constexpr std::int64_t kStart = 1'000;
constexpr std::int64_t kLimit = 36'000'000;

class BudgetStoreTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        // Must come before the transition, which takes the run's start from the clock; the
        // deadlines below count from kStart.
        now = kStart;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
    }
    // Leaves the clock at the given time, so the calls that follow a scan run at that same moment.
    std::size_t expired_at(std::int64_t at) {
        now = at;
        auto inputs = expired_v2_duration_budget_inputs(*db, clock);
        EXPECT_TRUE(inputs) << inputs.error().message();
        return inputs ? inputs->size() : 0;
    }
};

TEST_F(BudgetStoreTest, DurationIsScannedProvenAndFencedOnce) {
    // One millisecond short, the scan finds nothing and a direct request is refused too, so the
    // proof does not rely on the scan.
    EXPECT_EQ(expired_at(kStart + kLimit - 1), 0u);
    auto early = prepare_v2_budget_exhaustion(*db, {run.id, "duration", std::nullopt}, clock);
    EXPECT_EQ(early.error().message(), std::string(kRefused) + "durable V2 duration value 35999999 does not exhaust limit 36000000");

    // Reaching the limit exactly is enough for a duration.
    EXPECT_EQ(expired_at(kStart + kLimit), 1u);
    auto fenced = prepare_v2_budget_exhaustion(*db, {run.id, " duration ", std::nullopt}, clock);
    ASSERT_TRUE(fenced) << fenced.error().message();
    auto const& [detail, events] = *fenced;
    EXPECT_EQ(detail.run.status, OrchestrationRunStatus::Recovering);
    EXPECT_EQ(detail.run.error_message, "Duration budget exhausted (36000000 >/= 36000000)");
    // The first event carries the budget proof and the last the run's status change; the seven
    // between them match the number of terminalized steps.
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(dump_json(events.front().payload),
              R"({"authorityVersion":1,"kind":"duration","limit":36000000.0,"consumed":36000000.0,"actual":36000000.0,)"
              R"("blockedStepId":null,"terminalizedStepIds":["approve","build","check","docs","plan","review","ship"],)"
              R"("source":"backend_durable_budget"})");
    EXPECT_EQ(events.back().event_type, "run.status_changed");

    // The scan keeps answering the recovering run; a matching repeat replays.
    EXPECT_EQ(expired_at(kStart + kLimit + 250), 1u);
    // Success with no events marks the replay. Another kind is refused instead, as the run is no
    // longer running.
    auto replay = prepare_v2_budget_exhaustion(*db, {run.id, "duration", std::nullopt}, clock);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->second.empty());
    EXPECT_EQ(prepare_v2_budget_exhaustion(*db, {run.id, "cost", std::nullopt}, clock).error().message(),
              std::string(kRefused) + "V2 budget preparation requires a running run, found recovering");
}

TEST_F(BudgetStoreTest, PromptDispatchNeedsTheLatestRunningAdmittedAttemptBeforeTheDeadline) {
    TransitionOrchestrationStepInput in;
    in.run_id = run.id;
    in.step_id = "plan";
    in.status = OrchestrationStepStatus::Running;
    // The step has not been started yet, so its attempt 1 exists but is not running.
    auto refused = validate_v2_prompt_budget_dispatch(*db, run.id, "plan", 1, clock);
    EXPECT_EQ(refused.error().message(),
              std::string(kRefused) + "V2 prompt dispatch attempt 1 is not the latest running attempt for plan");
    ASSERT_TRUE(transition_orchestration_step(*db, in, clock));
    auto deadline = validate_v2_prompt_budget_dispatch(*db, run.id, "plan", 1, clock);
    ASSERT_TRUE(deadline) << deadline.error().message();
    // The caller receives the deadline as an absolute time, start plus limit.
    EXPECT_EQ(*deadline, kStart + kLimit);
    now = kStart + kLimit;
    EXPECT_EQ(validate_v2_prompt_budget_dispatch(*db, run.id, "plan", 1, clock).error().message(),
              std::string(kRefused) +
                  fmt::format("V2 prompt dispatch denied because run {} reached its backend duration deadline", run.id));
}

}  // namespace
}  // namespace ravel::orchestration::test
