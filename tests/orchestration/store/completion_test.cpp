/*
 * Drives steps of an orchestration run to a terminal status and checks what the store records on
 * the way. An agent task first needs a staged attestation and then a completion call from the
 * session that owns the attempt; a gate is settled from its approval or command execution rows.
 * The tests move attempts into the needed state with plain SQL, call the store functions, and
 * compare the returned step, its events and the refusal text. Repeating a call on a finished step
 * or run gives back the stored result without new events, and a run may succeed once its task has.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/approvals.h"
#include "orchestration/store/attestations.h"
#include "orchestration/store/completion.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

// Each test begins with a running run whose plan attempt 1 is running under session sess, so a
// test has to add just the evidence it is about.
class CompletionStoreTest : public StoreFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        // The base set-up comes first because the lines below already use the database and clock
        // inherited from it.
        StoreFixture::SetUp();
        run = start(start_input()).run;
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a run
        // that never left its initial status.
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        // The session id has to equal the one used in agent_input() and stage(), since completion
        // checks who owns the attempt. The row is matched by node id alone, which is enough with a
        // single run in the database.
        exec("UPDATE orchestration_step_attempts SET status = 'running', session_id = 'sess' WHERE node_id = 'plan'");
    }
    // The output and the cost of 99.0 differ on purpose from what stage() attests. If either
    // showed up in the completed step, the caller's claim would have been taken over the
    // attestation.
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
    // Records the native end of plan attempt 1 for the owning session. It sets no cost, so a step
    // completed from it has none either. The return type must be void because ASSERT_EQ leaves the
    // function with a plain return.
    void stage(OrchestrationTerminalOutcome outcome) {
        OrchestrationAgentTerminalAttestation a;
        a.outcome = outcome;
        a.output = Json::parse(R"({"plan": "steps", "ratio": 10.1})");
        if (outcome != OrchestrationTerminalOutcome::Succeeded) a.error_message = "stopped";
        a.input_tokens = 40;
        a.output_tokens = 7;
        ASSERT_EQ(stage_orchestration_agent_terminal_attestation(*db, run.id, "plan", 1, "sess", a, clock), true);
    }
};

TEST_F(CompletionStoreTest, AgentTaskSucceedsFromItsAttestationOnly) {
    // The attempt is running and the session is right, yet completion is refused as long as no
    // attestation is stored.
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, agent_input(), clock)),
              fmt::format("V2 agent completion has no durable native terminal for plan attempt 1"));
    stage(OrchestrationTerminalOutcome::Succeeded);
    auto other = agent_input();
    // The attestation now exists, so the refusal can come from nothing but the foreign session id.
    other.session_id = "intruder";
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, other, clock)),
              "V2 agent completion session intruder does not own plan attempt 1");

    auto done = complete_v2_agent_task(*db, agent_input(), clock);
    ASSERT_TRUE(done) << done.error().message();
    // One completion yields two events in a fixed order: the agent's completion, then the status
    // change that names it as its trigger.
    ASSERT_EQ(done->events.size(), 2u);
    EXPECT_EQ(done->events[0].event_type, "step.agent_completed");
    EXPECT_EQ(done->events[1].payload["trigger"], "step.agent_completed");
    EXPECT_EQ(done->step.status, OrchestrationStepStatus::Succeeded);
    // The attested output is stored, not the claimed one, and 10.1 comes back as 10.1 after its
    // trip through the database.
    EXPECT_EQ(dump_json(done->step.output), R"({"plan":"steps","ratio":10.1})");
    // The 99.0 from agent_input() was dropped, and the attestation carried no cost to put in its
    // place.
    EXPECT_FALSE(done->step.cost_usd);
    EXPECT_EQ(done->step.input_tokens, 40);

    // The same input again is a replay: it succeeds but appends no events, so a caller may repeat
    // a completion whose answer it lost.
    auto replay = complete_v2_agent_task(*db, agent_input(), clock);
    ASSERT_TRUE(replay) << replay.error().message();
    EXPECT_TRUE(replay->events.empty());
    // The stored success is bound: changing its usage breaks the replay.
    exec("UPDATE orchestration_step_attempts SET output_tokens = 8 WHERE node_id = 'plan'");
    // The row now says 8 output tokens while the attestation still says 7, so the replay is
    // refused instead of returning the altered row.
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, agent_input(), clock)),
              "V2 agent completion replay for plan attempt 1 differs from its immutable result");
}

// A cancelled attestation is durable evidence too, but not of success. The refused completion must
// leave both the attempt and the event log untouched, which the two queries confirm.
TEST_F(CompletionStoreTest, AgentTaskWithANegativeTerminalStaysRunning) {
    stage(OrchestrationTerminalOutcome::Cancelled);
    EXPECT_EQ(refusal(complete_v2_agent_task(*db, agent_input(), clock)),
              "V2 agent completion native outcome is cancelled, not succeeded");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'plan'"), "running");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE event_type = 'step.agent_completed'"), "0");
}

// Follows the gate through its whole order: refused without a decision, requested, approved,
// completed, then replayed.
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
    // The true is the approval itself; a gate cannot complete on a request that is still pending.
    ASSERT_TRUE(resolve_orchestration_approval(*db, {approval->first.id, true, std::nullopt, std::nullopt}, clock));

    auto done = complete_v2_proven_step(*db, in, clock);
    ASSERT_TRUE(done) << done.error().message();
    // Unlike the agent task, a proven step appends one event, the status change, with the
    // backend's proof as its trigger.
    ASSERT_EQ(done->events.size(), 1u);
    EXPECT_EQ(done->events[0].payload["trigger"], "step.backend_proof_validated");
    // The output of an approval gate is taken from the approval that proved it, so the two ids
    // must agree.
    EXPECT_EQ(done->step.output["id"], approval->first.id);
    // A gate has a known cost of zero, while the agent task without an attested cost keeps an
    // empty one.
    EXPECT_EQ(done->step.cost_usd, 0.0);
    EXPECT_TRUE(complete_v2_proven_step(*db, in, clock)->events.empty());

    // The same call cannot be used to get round the session check: an agent task is turned away
    // before any evidence counts.
    auto agent = in;
    agent.step_id = "plan";
    EXPECT_EQ(refusal(complete_v2_proven_step(*db, agent, clock)),
              "V2 agent task plan requires exact backend session-owner completion");
    // Attempt 1 has succeeded, but asking for attempt 2 must not be answered with its result.
    in.attempt = 2;
    EXPECT_EQ(refusal(complete_v2_proven_step(*db, in, clock)), "backend V2 completion attempt is stale for approve");
}

}  // namespace
}  // namespace ravel::orchestration::test

namespace ravel::orchestration::test {
namespace {

// Adds requests to end a step to the running plan attempt of the base class. The status asked for
// is a wish; the stored evidence decides the one that is set.
class TerminalRequestTest : public CompletionStoreTest {
protected:
    // Works on attempt 1 of the step. By default the request claims that nothing was dispatched
    // yet and that it is no stale recovery.
    Result<StepChange> request(std::string step, OrchestrationStepStatus status, bool pre_dispatch = true,
                               bool stale = false) {
        return resolve_v2_step_terminal_request_inner(*db, run.id, step, 1, status, pre_dispatch, stale, clock);
    }
    // Flattens a result into one comparable string: the step status, then |type:trigger for each
    // event, with - where the payload has no trigger. A refusal becomes its message, so one
    // comparison covers both outcomes.
    std::string triggers(Result<StepChange> const& r) {
        if (!r) return r.error().message();
        std::string out = std::string(as_str(r->step.status));
        for (auto const& e : r->events) out += "|" + e.event_type + ":" + e.payload.value("trigger", std::string("-"));
        return out;
    }
};

TEST_F(TerminalRequestTest, EachRequestResolvesFromDurableEvidence) {
    using S = OrchestrationStepStatus;
    // A running read-only agent whose terminal attested success succeeds instead.
    stage(OrchestrationTerminalOutcome::Succeeded);
    EXPECT_EQ(triggers(request("plan", S::Failed)),
              "succeeded|step.agent_completed:-|step.status_changed:step.agent_completed");
    // An ended attempt is answered as stored.
    EXPECT_EQ(triggers(request("plan", S::Cancelled)), "succeeded");
    // A pending agent attempt without evidence ends before provider dispatch.
    EXPECT_EQ(triggers(request("docs", S::Cancelled)), "cancelled|step.status_changed:step.backend_pre_dispatch_terminalized");
    // A failed command of a gate is its diagnostic.
    exec(fmt::format(
        "UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id = 'check';"
        "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, binding_key, prompt, status, "
        "requested_at) VALUES ('grant', '{0}', 'check', 1, 'tool', 'check', 'run?', 'approved', 1);"
        "INSERT INTO orchestration_command_executions (request_hash, approval_id, run_id, step_id, attempt, binding_key, "
        "execution_id, status, result_json, error_message, created_at) VALUES ('h', 'grant', '{0}', 'check', 1, 'check', "
        "'x1', 'failed', '{{\"success\":false,\"stderr\":\"  2 tests failed  \"}}', NULL, 2);",
        run.id));
    // Cancelled is requested, but the stored execution failed, so the gate ends as failed.
    auto check = request("check", S::Cancelled);
    EXPECT_EQ(triggers(check), "failed|step.status_changed:step.backend_command_failed");
    ASSERT_TRUE(check);
    // The execution has a NULL error message, so the text comes from stderr in its result, with
    // the surrounding blanks trimmed.
    EXPECT_EQ(check->step.error_message, "2 tests failed");
    EXPECT_EQ(check->step.output["commandExecutions"].size(), 1u);
    // A running review gate without evidence has no proof.
    exec("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id = 'review'");
    // The same default flags ended the pending docs attempt above, but this attempt is already
    // running and has nothing stored that shows how it ended.
    EXPECT_EQ(triggers(request("review", S::Failed)),
              std::string(kRefused) +
                  "V2 terminal proof unavailable for review attempt 1; retry is unsafe until native accounting is durable");
}

TEST_F(TerminalRequestTest, StaleRecoveryCancelsAnApprovalGatesPendingDecision) {
    exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'running' WHERE node_id = 'approve';"
                     "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, status, "
                     "requested_at) VALUES ('ap', '{}', 'approve', 1, 'step', 'ok?', 'pending', 1);",
                     run.id));
    // The approval is resolved before the step changes, so the event log never shows a finished
    // gate with an open decision.
    EXPECT_EQ(triggers(request("approve", OrchestrationStepStatus::Failed, true, true)),
              "failed|approval.resolved:-|step.status_changed:step.backend_stale_approval_cancelled");
    EXPECT_EQ(scalar("SELECT status FROM orchestration_approvals WHERE id = 'ap'"), "cancelled");
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Cancelled, std::nullopt}, clock));
    // The run is cancelled by now and the stale flag is off, yet an ended attempt still answers
    // with its stored status and no events.
    EXPECT_EQ(triggers(request("approve", OrchestrationStepStatus::Failed)), "failed");
}

}  // namespace
}  // namespace ravel::orchestration::test

namespace ravel::orchestration::test {
namespace {

// Starts from the plain fixture because its test needs a run of its own with a reduced plan.
class SingleTaskRunTest : public StoreFixture {};

TEST_F(SingleTaskRunTest, ARunSucceedsOnlyOnceItsAgentTaskCompletedFromItsAttestation) {
    Json definition = ravel::test::plan_fixture_definition();
    // The node is copied out before the array is replaced. The edges go as well, since they would
    // name nodes that no longer exist.
    Json plan_node = definition["nodes"][0];
    definition["nodes"] = Json::array({plan_node});
    definition["edges"] = Json::array();
    auto run = start(start_input(definition)).run;
    ASSERT_FALSE(run.id.empty());
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
    TransitionOrchestrationStepInput running;
    running.run_id = run.id;
    running.step_id = "plan";
    running.status = OrchestrationStepStatus::Running;
    running.session_id = "sess";
    ASSERT_TRUE(transition_orchestration_step(*db, running, clock));
    // An unfinished node blocks the success of the run, and the message names the node and its
    // status.
    EXPECT_EQ(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Succeeded, std::nullopt}, clock)
                  .error()
                  .message(),
              std::string(kRefused) + "V2 run cannot succeed while node plan is running");

    // The outcome keeps its default value, which the completion below has to accept as a success.
    OrchestrationAgentTerminalAttestation a;
    a.output = Json{{"plan", "done"}};
    a.cost_usd = 0.25;
    a.input_tokens = 10;
    ASSERT_EQ(stage_orchestration_agent_terminal_attestation(*db, run.id, "plan", 1, "sess", a, clock), true);
    // Output and cost are left out here because they are read from the attestation.
    CompleteV2AgentTaskInput complete;
    complete.run_id = run.id;
    complete.step_id = "plan";
    complete.attempt = 1;
    complete.session_id = "sess";
    ASSERT_TRUE(complete_v2_agent_task(*db, complete, clock));
    auto succeeded = transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Succeeded, std::nullopt}, clock);
    ASSERT_TRUE(succeeded) << succeeded.error().message();
    EXPECT_EQ(succeeded->run.status, OrchestrationRunStatus::Succeeded);
    // Asking again re-proves the success and writes nothing.
    auto again = transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Succeeded, std::nullopt}, clock);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->events.empty());
}

}  // namespace
}  // namespace ravel::orchestration::test
