/*
 * Checks stale-attempt recovery of an orchestration run through the returned result, the stored
 * status, the emitted events and the count of cancellations asked of the effects. The plain path
 * moves a run to recovering, clears its error and cancels, and it may be repeated. The other cases
 * have the call fail: after the status change when an attempt lacks proof that it ended, and
 * before it when the run is claimed or its plan is not V2.
 */
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "orchestration/commands/run_lifecycle.h"
#include "orchestration/commands/stale_recovery.h"

namespace ravel::orchestration::test {
namespace {

namespace cmd = ravel::commands::orchestration;
using Status = OrchestrationRunStatus;

class StaleRecoveryTest : public CommandsFixture {};

TEST_F(StaleRecoveryTest, ARunWithoutActiveAttemptsBecomesRecoveringAndStaysThere) {
    OrchestrationRun run = running_run();
    exec("UPDATE orchestration_runs SET error_message = 'old'");
    auto recovered = cmd::orchestration_recover_stale_attempts(shell, *state, run.id);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->run.status, Status::Recovering);
    EXPECT_FALSE(recovered->run.error_message);
    EXPECT_EQ(effects->cancellations.load(), 1);
    std::size_t const events = emitted_types().size();
    // Again: no second transition, the rest repeats.
    ASSERT_TRUE(cmd::orchestration_recover_stale_attempts(shell, *state, run.id));
    EXPECT_EQ(emitted_types().size(), events);
    EXPECT_EQ(effects->cancellations.load(), 2);
}

TEST_F(StaleRecoveryTest, AnAttemptWithoutProofStaysActiveAndIsNamed) {
    OrchestrationRun run = running_run();
    // A command gate left running by a restart, with no durable execution.
    exec("UPDATE orchestration_step_attempts SET status = 'succeeded' WHERE node_id = 'docs'");
    exec("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id = 'check'");
    auto refused = cmd::orchestration_recover_stale_attempts(shell, *state, run.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Run " + run.id +
                                   " remains recovering: native terminal usage is unavailable for check attempt 1. "
                                   "Automatic retry is unsafe.");
    // The error does not undo the transition. The run is already recovering when the missing proof
    // stops the call, so a caller must not read a failure as an unchanged run.
    EXPECT_EQ(status_of(run.id), Status::Recovering);
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'check'"), "running");
    // Proof reconciliation alone changes nothing without a proof.
    auto reconciled = cmd::orchestration_reconcile_execution_proofs(shell, *state, run.id);
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_TRUE(reconciled->empty());
}

TEST_F(StaleRecoveryTest, LegacyAndClaimedRunsAreRefusedAtOnce) {
    OrchestrationRun run = running_run();
    {
        // The claim lives in its own block so that it is released before the next call, which has
        // to reach the schema check instead of the in-progress error.
        auto held = cmd::claim_orchestration_run_lifecycle(*state, run.id);
        EXPECT_EQ(cmd::orchestration_recover_stale_attempts(shell, *state, run.id).error(),
                  "An orchestration lifecycle transition is already in progress for run " + run.id);
    }
    exec("UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', 1)");
    EXPECT_EQ(cmd::orchestration_recover_stale_attempts(shell, *state, run.id).error(),
              "Backend stale-attempt recovery requires a frozen V2 run");
    // Still running, since both refusals come before the move to recovering.
    EXPECT_EQ(status_of(run.id), Status::Running);
}

}  // namespace
}  // namespace ravel::orchestration::test
