/*
 * Checks two reconcile calls that bring step attempts in line with proofs already in the store:
 * the usage attested for an agent's ended turn, and the recorded result of an approved command.
 * Attempts are put into the needed status by direct SQL, within a run that SetUp has set running.
 * Both calls return the changed attempts in the first half of a pair; for the usage call the tests
 * also read the events in the second half.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/accounting.h"
#include "orchestration/store/attestations.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class AccountingTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        // run keeps the value returned by start(), from before this transition; the tests use its
        // id alone.
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
    }
};

TEST_F(AccountingTest, EndedAgentAttemptsTakeTheirAttestedUsageOnce) {
    exec("UPDATE orchestration_step_attempts SET status = 'running', session_id = 'sess' WHERE node_id = 'plan'");
    OrchestrationAgentTerminalAttestation a;
    a.outcome = OrchestrationTerminalOutcome::Cancelled;
    a.error_message = "stopped by the user";
    a.output = Json{{"partial", true}};
    a.cost_usd = 0.42;
    a.input_tokens = 1200;
    a.output_tokens = 300;
    // Staged while the attempt is still running, under the session id that the update above gave
    // it. The attempt is ended afterwards, and reconciling then takes cost, tokens and error from
    // the attestation.
    ASSERT_EQ(stage_orchestration_agent_terminal_attestation(*db, run.id, "plan", 1, "sess", a, clock), true);
    exec("UPDATE orchestration_step_attempts SET status = 'cancelled' WHERE node_id = 'plan'");

    auto first = reconcile_v2_terminal_step_accounting(*db, run.id, clock);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first.size(), 1u);
    EXPECT_EQ(first->first[0].cost_usd, 0.42);
    EXPECT_EQ(first->first[0].error_message, "stopped by the user");
    EXPECT_EQ(dump_json(first->second[0].payload),
              R"({"attempt":1,"status":"cancelled","sessionId":"sess","costUsd":0.42,"inputTokens":1200,)"
              R"("outputTokens":300,"trigger":"step.native_terminal_handoff"})");
    // With nothing changed in between, this call returns no attempt and no event, so the 0.42 is
    // not accounted twice.
    auto second = reconcile_v2_terminal_step_accounting(*db, run.id, clock);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->first.empty() && second->second.empty());
}

TEST_F(AccountingTest, InFlightAttemptsWithDurableProofsAreResolvedTheOthersKept) {
    // Both attempts are running, but check alone has a proof: an approved tool grant and a failed
    // execution that names it through approval_id, with the same run, step, attempt and binding
    // key. review has neither and must stay as it is.
    exec(fmt::format(
        "UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id IN ('check', 'review');"
        "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, binding_key, prompt, status, "
        "requested_at) VALUES ('grant', '{0}', 'check', 1, 'tool', 'check', 'run?', 'approved', 1);"
        "INSERT INTO orchestration_command_executions (request_hash, approval_id, run_id, step_id, attempt, binding_key, "
        "execution_id, status, error_message, created_at) VALUES ('h', 'grant', '{0}', 'check', 1, 'check', 'x1', "
        "'failed', 'exit 2', 2);",
        run.id));
    auto resolved = reconcile_v2_execution_proofs(*db, run.id, clock);
    ASSERT_TRUE(resolved) << resolved.error().message();
    ASSERT_EQ(resolved->first.size(), 1u);
    EXPECT_EQ(resolved->first[0].node_id, "check");
    EXPECT_EQ(resolved->first[0].status, OrchestrationStepStatus::Failed);
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'review'"), "running");
}

}  // namespace
}  // namespace ravel::orchestration::test
