/*
 * Follows one review execution from reservation through dispatch to its single end, completed or
 * failed, and checks how the managed-session row of a private review is settled with it. The
 * fixture starts a run, moves it to Running and puts the build attempt into an active status,
 * because a reservation is refused without one. The tests then carry the same key and the returned
 * execution id from call to call, and move `now`, the time behind `clock`, to see which step
 * stamps a time and which keeps it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/review_executions.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class ReviewExecutionTest : public StoreFixture {
protected:
    OrchestrationRun run;
    // The base fixture must come first, since start() and exec() work on its database. If an
    // ASSERT fails in here, GoogleTest skips the test body.
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        now = 1'000;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        // A reservation is accepted for an attempt in 'verifying' but refused for one in
        // 'pending', the status in which a started run leaves its steps.
        exec("UPDATE orchestration_step_attempts SET status = 'verifying', budget_admitted_at = 1 WHERE node_id = 'build'");
    }
    // Built from fixed values, so separate calls name the same review.
    ReviewKey key() { return {run.id, "build", 1, "review", "src1", "tgt1", "main"}; }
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
    // The deadline counts from 1'000, not from the dispatch at 2'000. It is therefore 36'001'000,
    // and a late dispatch gains no extra time.
    EXPECT_EQ(*deadline, 1'000 + 36'000'000);
    now = 3'000;
    // The same session may repeat the dispatch, but the first time of 2'000 stays although the
    // clock now says 3'000.
    ASSERT_TRUE(mark_orchestration_review_execution_dispatched(*db, id, "rev-1", clock));
    EXPECT_EQ((*reserved_orchestration_review_execution(*db, key()))->dispatched_at, 2'000);
    // The intent can be released once. The execution itself stays reserved, which is why it can
    // still be completed below.
    ASSERT_TRUE(clear_orchestration_review_execution_dispatch_intent(*db, id, "rev-1"));
    EXPECT_EQ(refusal(clear_orchestration_review_execution_dispatch_intent(*db, id, "rev-1")),
              "review dispatch intent is no longer releasable by this session");

    EXPECT_EQ(prove_terminal_orchestration_review_execution_exact(*db, id, "rev-1"), false);
    Json const result = {{"executionId", id}, {"success", true}, {"costUsd", 0.5}};
    ASSERT_TRUE(complete_orchestration_review_execution(*db, id, result, clock));
    EXPECT_EQ(refusal(fail_orchestration_review_execution_inner(*db, id, "late", std::nullopt, clock)),
              "review execution reservation is no longer pending failure");
    EXPECT_EQ(prove_terminal_orchestration_review_execution_exact(*db, id, "rev-1"), true);
    // The key already has a completed review, so even a new session gets the stored result back.
    auto replay = authorize_orchestration_review_execution(*db, key(), "rev-3", clock);
    ASSERT_TRUE(replay && replay->completed_result);
    EXPECT_EQ(*replay->completed_result, result);
    EXPECT_TRUE(list_reserved_orchestration_review_executions(*db)->empty());
}

TEST_F(ReviewExecutionTest, OnlyAnActiveWriterAttemptMayReserveItsReview) {
    exec("UPDATE orchestration_step_attempts SET status = 'pending' WHERE node_id = 'build'");
    EXPECT_EQ(refusal(authorize_orchestration_review_execution(*db, key(), "rev-1", clock)),
              "command gate requires an active step attempt, found pending");
    // A refused call must leave no reservation row behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_review_executions"), "0");
}

TEST_F(ReviewExecutionTest, APrivateReviewsExecutionAndMarkerEndTogether) {
    exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                     "created_at) VALUES ('rev-1', '{0}', 'build', 1, 'private_review', 1), ('rev-2', '{0}', 'build', 1, "
                     "'agent_turn', 1)",
                     run.id));
    // No execution exists for rev-1 yet, so the call succeeds with an empty optional.
    EXPECT_FALSE(*reconcile_private_review_cancellation_exact(*db, "rev-1", run.id, "build", 1, "cancelled", clock));
    auto reserved = authorize_orchestration_review_execution(*db, key(), "rev-1", clock);
    ASSERT_TRUE(reserved);
    std::string const id = *reserved->reserved_execution_id;
    // A cutoff before the reservation leaves it alone.
    EXPECT_EQ(fail_reserved_review_and_settle_private_marker_exact(*db, id, "rev-1", now - 1, "stale", clock), false);
    auto settled = reconcile_private_review_cancellation_exact(*db, "rev-1", run.id, "build", 1, "cancelled", clock);
    ASSERT_TRUE(settled && *settled) << (settled ? "" : settled.error().message());
    EXPECT_EQ((*settled)->status, "failed");
    EXPECT_TRUE((*settled)->failed_reserved_execution);
    EXPECT_EQ(scalar("SELECT settled_at IS NOT NULL FROM orchestration_managed_sessions WHERE session_id = 'rev-1'"), "1");
    // A repeat reports the settled state but fails nothing again: the flag is false and the stored
    // message stays "cancelled", not "again".
    auto replay = reconcile_private_review_cancellation_exact(*db, "rev-1", run.id, "build", 1, "again", clock);
    ASSERT_TRUE(replay && *replay);
    EXPECT_FALSE((*replay)->failed_reserved_execution);
    EXPECT_EQ(scalar(fmt::format("SELECT error_message FROM orchestration_review_executions WHERE execution_id = '{}'", id)),
              "cancelled");
    // This time no cutoff holds the call back; it answers false because the execution has already
    // failed.
    EXPECT_EQ(fail_reserved_review_and_settle_private_marker_exact(*db, id, "rev-1", std::nullopt, "late", clock), false);
    EXPECT_EQ(settle_completed_private_review_managed_session(*db, "rev-1", run.id, "build", 1, clock), false);
}

}  // namespace
}  // namespace ravel::orchestration::test
