#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/review_executions.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class ReviewExecutionTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        now = 1'000;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        exec("UPDATE orchestration_step_attempts SET status = 'verifying', budget_admitted_at = 1 WHERE node_id = 'build'");
    }
    ReviewKey key() { return {run.id, "build", 1, "review", "src1", "tgt1", "main"}; }
    std::string refusal(auto const& r) {
        if (r) return "accepted";
        std::string const m = r.error().message();
        return m.starts_with(kRefused) ? m.substr(kRefused.size()) : m;
    }
};

TEST_F(ReviewExecutionTest, OneReviewOfOneExactChangeIsReservedDispatchedAndEndedOnce) {
    auto reserved = authorize_orchestration_review_execution(*db, key(), "rev-1", clock);
    ASSERT_TRUE(reserved) << reserved.error().message();
    ASSERT_TRUE(reserved->reserved_execution_id);
    std::string const id = *reserved->reserved_execution_id;
    EXPECT_EQ(refusal(authorize_orchestration_review_execution(*db, key(), "rev-2", clock)),
              "review gate has an unfinished execution; recovery must settle it before retry");
    EXPECT_EQ((*reserved_orchestration_review_execution(*db, key()))->session_id, "rev-1");
    EXPECT_EQ((*reserved_orchestration_review_execution_for_session(*db, "rev-1"))->execution_id, id);

    EXPECT_EQ(refusal(mark_orchestration_review_execution_dispatched(*db, id, "rev-2", clock)),
              "review execution reservation is no longer dispatchable by this session");
    now = 2'000;
    auto deadline = mark_orchestration_review_execution_dispatched(*db, id, "rev-1", clock);
    ASSERT_TRUE(deadline) << deadline.error().message();
    EXPECT_EQ(*deadline, 1'000 + 36'000'000);
    now = 3'000;
    ASSERT_TRUE(mark_orchestration_review_execution_dispatched(*db, id, "rev-1", clock));
    EXPECT_EQ((*reserved_orchestration_review_execution(*db, key()))->dispatched_at, 2'000);
    ASSERT_TRUE(clear_orchestration_review_execution_dispatch_intent(*db, id, "rev-1"));
    EXPECT_EQ(refusal(clear_orchestration_review_execution_dispatch_intent(*db, id, "rev-1")),
              "review dispatch intent is no longer releasable by this session");

    EXPECT_EQ(prove_terminal_orchestration_review_execution_exact(*db, id, "rev-1"), false);
    Json const result = {{"executionId", id}, {"success", true}, {"costUsd", 0.5}};
    ASSERT_TRUE(complete_orchestration_review_execution(*db, id, result, clock));
    EXPECT_EQ(refusal(fail_orchestration_review_execution_inner(*db, id, "late", std::nullopt, clock)),
              "review execution reservation is no longer pending failure");
    EXPECT_EQ(prove_terminal_orchestration_review_execution_exact(*db, id, "rev-1"), true);
    auto replay = authorize_orchestration_review_execution(*db, key(), "rev-3", clock);
    ASSERT_TRUE(replay && replay->completed_result);
    EXPECT_EQ(*replay->completed_result, result);
    EXPECT_TRUE(list_reserved_orchestration_review_executions(*db)->empty());
}

TEST_F(ReviewExecutionTest, OnlyAnActiveWriterAttemptMayReserveItsReview) {
    exec("UPDATE orchestration_step_attempts SET status = 'pending' WHERE node_id = 'build'");
    EXPECT_EQ(refusal(authorize_orchestration_review_execution(*db, key(), "rev-1", clock)),
              "command gate requires an active step attempt, found pending");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_review_executions"), "0");
}

}  // namespace
}  // namespace ravel::orchestration::test
