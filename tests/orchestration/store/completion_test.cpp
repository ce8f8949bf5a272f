#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/approvals.h"
#include "orchestration/store/attestations.h"
#include "orchestration/store/completion.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class CompletionStoreTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        exec("UPDATE orchestration_step_attempts SET status = 'running', session_id = 'sess' WHERE node_id = 'plan'");
    }
    CompleteV2AgentTaskInput agent_input() {
        CompleteV2AgentTaskInput in;
        in.run_id = run.id;
        in.step_id = "plan";
        in.attempt = 1;
        in.session_id = "sess";
        in.output = Json{{"claimed", true}};
        in.cost_usd = 99.0;
        return in;
    }
    void stage(OrchestrationTerminalOutcome outcome) {
        OrchestrationAgentTerminalAttestation a;
        a.outcome = outcome;
        a.output = Json::parse(R"({"plan": "steps", "ratio": 10.1})");
        if (outcome != OrchestrationTerminalOutcome::Succeeded) a.error_message = "stopped";
        a.input_tokens = 40;
        a.output_tokens = 7;
        ASSERT_EQ(stage_orchestration_agent_terminal_attestation(*db, run.id, "plan", 1, "sess", a, clock), true);
    }
    std::string refusal(Result<StepChange> const& r) {
        if (r) return "accepted";
        std::string const m = r.error().message();
        return m.starts_with(kRefused) ? m.substr(kRefused.size()) : m;
    }
};

TEST_F(CompletionStoreTest, AgentTaskSucceedsFromItsAttestationOnly) {
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, agent_input(), clock)),
              fmt::format("V2 agent completion has no durable native terminal for plan attempt 1"));
    stage(OrchestrationTerminalOutcome::Succeeded);
    auto other = agent_input();
    other.session_id = "intruder";
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, other, clock)),
              "V2 agent completion session intruder does not own plan attempt 1");

    auto done = complete_v2_agent_task(*db, agent_input(), clock);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(done->events.size(), 2u);
    EXPECT_EQ(done->events[0].event_type, "step.agent_completed");
    EXPECT_EQ(done->events[1].payload["trigger"], "step.agent_completed");
    EXPECT_EQ(done->step.status, OrchestrationStepStatus::Succeeded);
    EXPECT_EQ(dump_json(done->step.output), R"({"plan":"steps","ratio":10.1})");
    EXPECT_FALSE(done->step.cost_usd);
    EXPECT_EQ(done->step.input_tokens, 40);

    auto replay = complete_v2_agent_task(*db, agent_input(), clock);
    ASSERT_TRUE(replay) << replay.error().message();
    EXPECT_TRUE(replay->events.empty());
    // The stored success is bound: changing its usage breaks the replay.
    exec("UPDATE orchestration_step_attempts SET output_tokens = 8 WHERE node_id = 'plan'");
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, agent_input(), clock)),
              "V2 agent completion replay for plan attempt 1 differs from its immutable result");
}

TEST_F(CompletionStoreTest, AgentTaskWithANegativeTerminalStaysRunning) {
    stage(OrchestrationTerminalOutcome::Cancelled);
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, agent_input(), clock)),
              "V2 agent completion native outcome is cancelled, not succeeded");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'plan'"), "running");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE event_type = 'step.agent_completed'"), "0");
}

TEST_F(CompletionStoreTest, AnApprovalGateSucceedsFromItsApprovedDecision) {
    TransitionOrchestrationStepInput in;
    in.run_id = run.id;
    in.step_id = "approve";
    in.status = OrchestrationStepStatus::Succeeded;
    in.attempt = 1;
    exec("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id = 'approve'");
    EXPECT_EQ(refusal(complete_v2_proven_step(*db, in, clock)), "approval gate approve attempt 1 has no approved native decision");

    RequestOrchestrationApprovalInput request;
    request.run_id = run.id;
    request.step_id = "approve";
    request.attempt = 1;
    request.binding_key = "approve";
    request.kind = "step";
    request.prompt = "Ship?";
    auto approval = request_orchestration_approval(*db, request, clock);
    ASSERT_TRUE(approval);
    ASSERT_TRUE(resolve_orchestration_approval(*db, {approval->first.id, true, std::nullopt, std::nullopt}, clock));

    auto done = complete_v2_proven_step(*db, in, clock);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(done->events.size(), 1u);
    EXPECT_EQ(done->events[0].payload["trigger"], "step.backend_proof_validated");
    EXPECT_EQ(done->step.output["id"], approval->first.id);
    EXPECT_EQ(done->step.cost_usd, 0.0);
    EXPECT_TRUE(complete_v2_proven_step(*db, in, clock)->events.empty());

    auto agent = in;
    agent.step_id = "plan";
    EXPECT_EQ(refusal(complete_v2_proven_step(*db, agent, clock)),
              "V2 agent task plan requires exact backend session-owner completion");
    in.attempt = 2;
    EXPECT_EQ(refusal(complete_v2_proven_step(*db, in, clock)), "backend V2 completion attempt is stale for approve");
}

}  // namespace
}  // namespace ravel::orchestration::test
