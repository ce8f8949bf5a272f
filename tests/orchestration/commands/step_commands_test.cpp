/*
 * Drives step transitions of a frozen plan from the request to the stored step and the events. A
 * renderer's request has to pass the V2 gate, which refuses fields that do not belong to the
 * target status. A start request yields started, deferred or an error, depending on budget and
 * dependencies. Agent completion takes its values from an attestation staged by the effects, not
 * from the request. The tests begin with a run in progress, and some edit its plan or attempts by
 * SQL to reach the state they need.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commands_fixture.h"
#include "orchestration/commands/step_commands.h"
#include "orchestration/store/attestations.h"

namespace ravel::orchestration::test {
namespace {

namespace cmd = ravel::commands::orchestration;
using Step = OrchestrationStepStatus;

class StepCommandsTest : public CommandsFixture {
protected:
    OrchestrationRun run;
    void SetUp() override {
        CommandsFixture::SetUp();
        run = running_run();
    }
    // Fills in the fields of a plain transition and leaves the rest at their defaults, so a test
    // adds just what it is about. Leaving out the argument means attempt 1; pass std::nullopt for
    // a request without an attempt.
    TransitionOrchestrationStepInput to(std::string node, Step status, std::optional<std::int64_t> attempt = 1) {
        TransitionOrchestrationStepInput in;
        in.run_id = run.id;
        in.step_id = std::move(node);
        in.status = status;
        in.attempt = attempt;
        return in;
    }
    // Takes JSON text: json() keeps the type, so 2.0 stays a real number and "2" a string, which
    // the version test tells apart. The text is pasted between single quotes and must not contain
    // one.
    void set_schema_version(std::string const& json_value) {
        exec("UPDATE orchestration_runs SET plan_json = json_set(plan_json, '$.schemaVersion', json('" + json_value +
             "'))");
    }
};

TEST_F(StepCommandsTest, TheRendererGateRefusesWhatARendererMayNotCarry) {
    struct Case {
        std::string name;
        std::function<TransitionOrchestrationStepInput()> input;
        std::string error;
    };
    // The cases also fix the order of checks for a running agent task. With neither attempt nor
    // session, the attempt is named first. With attempt 1 the missing sessionId comes next, then
    // the form of the id (" s1" has a leading blank), and a well-formed "s1" gets as far as the
    // registry.
    Case const cases[] = {
        {"unknown node", [&] { return to("nope", Step::Ready); }, "Frozen plan has no node nope"},
        {"metadata on a nonterminal target", [&] {
             auto in = to("plan", Step::Ready);
             in.output = Json{{"x", 1}};
             return in;
         },
         "V2 ready transitions cannot carry renderer result or usage metadata"},
        {"binding outside a running agent task", [&] {
             auto in = to("plan", Step::Verifying);
             in.branch = "b";
             return in;
         },
         "V2 verifying transition for agent_task cannot carry a session or workspace binding"},
        {"running agent task without attempt", [&] { return to("plan", Step::Running, std::nullopt); },
         "V2 agent session binding requires a positive explicit attempt"},
        {"running agent task without any session", [&] { return to("plan", Step::Running); },
         "V2 agent session binding requires sessionId"},
        {"session id with a blank", [&] {
             auto in = to("plan", Step::Running);
             in.session_id = " s1";
             return in;
         },
         "V2 agent sessionId must be a non-empty canonical identifier"},
        {"session the registry does not hold", [&] {
             auto in = to("plan", Step::Running);
             in.session_id = "s1";
             return in;
         },
         "Orchestration session registry is unavailable"},
        {"stale negative request", [&] { return to("plan", Step::Cancelled, 2); },
         "V2 terminal attempt 2 is stale for plan; latest attempt is 1"},
        {"negative request without attempt", [&] { return to("plan", Step::Failed, std::nullopt); },
         "V2 negative terminal resolution requires a positive explicit attempt"},
    };
    for (Case const& c : cases) {
        auto moved = cmd::orchestration_transition_step_inner(*state, *effects, c.input());
        ASSERT_FALSE(moved) << c.name;
        EXPECT_EQ(moved.error(), c.error) << c.name;
    }
}

TEST_F(StepCommandsTest, OnlyVersionTwoIsGatedAndOtherVersionsAreRefused) {
    struct Case {
        std::string version;
        std::optional<std::string> error;  // none: legacy, passes unchanged
    };
    // JSON null counts as legacy, like 1. 2.0 equals 2 in value but is refused, so the check looks
    // at how the number is written and not just at its amount.
    Case const cases[] = {
        {"1", std::nullopt},
        {"null", std::nullopt},
        {"3", "Unsupported frozen orchestration schemaVersion 3"},
        {"\"2\"", "Unsupported frozen orchestration schemaVersion \"2\""},
        {"2.0", "Unsupported frozen orchestration schemaVersion 2.0"},
    };
    for (Case const& c : cases) {
        set_schema_version(c.version);
        auto in = to("plan", Step::Ready);
        // Output on a ready transition is something the V2 gate refuses, so a version that lets it
        // pass shows that the gate did not apply.
        in.output = Json{{"x", 1}};
        auto gate = cmd::authorize_v2_renderer_step_transition(*state, *effects, in);
        if (c.error) {
            ASSERT_FALSE(gate) << c.version;
            EXPECT_EQ(gate.error(), *c.error);
        } else {
            ASSERT_TRUE(gate) << c.version << ": " << gate.error();
            EXPECT_FALSE(*gate);
            EXPECT_TRUE(in.output);  // left as sent
        }
    }
    // The loop leaves 2.0 in the plan, so a version is set again. A start has no legacy path:
    // version 1 passes the gate above but is refused here.
    set_schema_version("1");
    EXPECT_EQ(cmd::orchestration_try_start_step(shell, *state, to("plan", Step::Running)).error(),
              "orchestration_try_start_step requires a frozen V2 run");
}

TEST_F(StepCommandsTest, ANegativeRequestKeepsOnlyBackendEvidence) {
    // An agent attempt never dispatched to its provider may be ended by the backend.
    auto in = to("plan", Step::Cancelled);
    // Usage metadata on a ready target would be refused. With a negative terminal target the
    // request goes through and these two values are dropped.
    in.error = "renderer says";
    in.cost_usd = 12.5;
    auto moved = cmd::orchestration_transition_step_inner(*state, *effects, in);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->step.status, Step::Cancelled);
    // Comparing with a filled optional lets an empty field pass as well as a value of the
    // backend's own.
    EXPECT_NE(moved->step.error_message, std::optional<std::string>("renderer says"));
    EXPECT_NE(moved->step.cost_usd, std::optional<double>(12.5));
    EXPECT_FALSE(moved->events.empty());
}

// Two nodes without dependencies whose reservations fit the input-token
// limit alone but not together: the second start waits for the first.
TEST_F(StepCommandsTest, AStartIsDeferredWhileOtherAttemptsHoldTheBudget) {
    // Both agent tasks become gates (no session binding) and the run's frozen
    // input-token limit takes 3,000 (reservations 1,000 and 2,500); the
    // duration limit goes, since the run started at the fixture's clock.
    exec("UPDATE orchestration_runs SET plan_json = json_remove(json_set(plan_json, '$.nodes[0].kind', "
         "'command_gate', '$.nodes[2].kind', 'command_gate', '$.nodes[2].dependencies', json('[]'), "
         "'$.budget.maxInputTokens', 3000), "
         "'$.budget.maxDurationMs'), budget_json = json_remove(json_set(budget_json, '$.maxInputTokens', 3000), "
         "'$.maxDurationMs')");
    // Each reservation alone is within 3,000, but 1,000 + 2,500 = 3,500 is not. While plan runs,
    // docs therefore cannot start, although it has no dependency left.
    auto first = cmd::orchestration_try_start_step(shell, *state, to("plan", Step::Running));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["outcome"], "started");
    EXPECT_EQ((*first)["step"]["status"], "running");
    EXPECT_EQ(emitted_types(), std::vector<std::string>{"step.status_changed"});

    auto second = cmd::orchestration_try_start_step(shell, *state, to("docs", Step::Running));
    // A deferral is a successful answer, so a caller has to look at outcome before taking the step
    // as started.
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(dump_json(*second), R"({"outcome":"deferred","backpressure":{"code":"active_budget_reservations",)"
                                  R"("runId":")" + run.id + R"(","stepId":"docs","attempt":1,"budgetKind":"input_tokens"}})");
    EXPECT_EQ(emitted_types().size(), 1u);  // a deferral writes and sends nothing
    EXPECT_EQ(scalar("SELECT status FROM orchestration_step_attempts WHERE node_id = 'docs'"), "pending");

    // Repeating the started one answers it again without an event.
    auto again = cmd::orchestration_try_start_step(shell, *state, to("plan", Step::Running));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["outcome"], "started");
    EXPECT_EQ(emitted_types().size(), 1u);
}

TEST_F(StepCommandsTest, StartAsksForRunningBeforeReadingAnything) {
    // The node does not exist either. Getting the status error and not the one about an unknown
    // node shows that the status is checked first.
    auto not_running = cmd::orchestration_try_start_step(shell, *state, to("nope", Step::Ready));
    EXPECT_EQ(not_running.error(), "orchestration_try_start_step requires status=running");
    // A gate whose dependency has not succeeded is refused by the store, not deferred.
    auto blocked = cmd::orchestration_try_start_step(shell, *state, to("check", Step::Running));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::string(kRefused) + "V2 node check is not ready because dependency docs is pending");
    EXPECT_TRUE(emitted_types().empty());
}

}  // namespace
}  // namespace ravel::orchestration::test

namespace ravel::orchestration::test {
namespace {

// A live session whose finished turn the effects stage as its attestation.
class LiveSessionEffects : public ScriptedEffects {
public:
    // Set db, owner and attested before the effects are used: staging dereferences db and writes
    // the attestation under this owner.
    std::shared_ptr<Database> db;
    std::shared_ptr<int> teardown = std::make_shared<int>(0);
    OrchestrationAgentTerminalAttestation attested;
    OrchestrationAgentSessionOwner owner;
    int staged = 0;

    std::expected<std::shared_ptr<void>, std::string> hold_live_owner_teardown(
        AppState&, std::string const&, OrchestrationAgentSessionOwner const&) override {
        return std::shared_ptr<void>(teardown);
    }
    std::expected<void, std::string> validate_live_owner(AppState&, std::string const&,
                                                         OrchestrationAgentSessionOwner const&) override {
        return {};
    }
    std::expected<cmd::ManagedAgentTerminalStage, std::string> stage_managed_agent_terminal_for_handoff(
        AppState&, std::string const& session_id) override {
        // Counted before the store is called, so a failed staging counts too.
        ++staged;
        auto stored = stage_orchestration_agent_terminal_attestation(*db, owner.run_id, owner.step_id, owner.attempt,
                                                                     session_id, attested);
        if (!stored) return std::unexpected(stored.error().message());
        return cmd::ManagedAgentTerminalStage{session_id, owner, std::nullopt};
    }
};

class AgentCompletionTest : public CommandsFixture {};

TEST_F(AgentCompletionTest, TheStoredSuccessCarriesTheAttestedTerminalNotTheRequest) {
    OrchestrationRun run = running_run();
    std::string const session = "22222222-2222-4222-8222-222222222222";
    // Bound by SQL, because a start through the command looks the session up in the registry,
    // which is unavailable with the default effects.
    exec("UPDATE orchestration_step_attempts SET status = 'running', session_id = '" + session +
         "' WHERE node_id = 'plan'");
    LiveSessionEffects live;
    live.db = db;
    live.owner = {run.id, "plan", 1};
    live.attested.outcome = OrchestrationTerminalOutcome::Succeeded;
    live.attested.output = Json{{"plan", "attested"}};
    live.attested.cost_usd = 0.25;
    live.attested.input_tokens = 10;
    live.attested.output_tokens = 5;

    // The values differ from the attested ones (cost 99.0 against 0.25, tokens 1 and 1 against 10
    // and 5), so output, cost or input tokens copied from the request would fail the checks below.
    CompleteV2AgentTaskInput request{run.id, "plan", 1, session, Json{{"plan", "claimed"}}, 99.0, 1, 1};
    auto done = cmd::orchestration_complete_agent_task_inner(*state, live, request);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->step.status, OrchestrationStepStatus::Succeeded);
    EXPECT_EQ(done->step.output, live.attested.output);
    EXPECT_EQ(done->step.cost_usd, 0.25);
    EXPECT_EQ(done->step.input_tokens, 10);

    // A repeat is answered from the stored success without staging again.
    auto again = cmd::orchestration_complete_agent_task_inner(*state, live, request);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(live.staged, 1);

    struct Case {
        std::string step;
        std::int64_t attempt;
        std::string error;
    };
    // The checks come in this order: the step must exist, the attempt must be the latest, then the
    // session is looked up. Asking for docs attempt 2 while 1 is the latest stops at the second
    // check; attempt 1 passes it and reaches the registry.
    Case const cases[] = {
        {"nope", 1, "Orchestration step nope does not exist in run " + run.id},
        {"docs", 2, "Orchestration session attempt 2 is stale for step docs; latest attempt is 1"},
        {"docs", 1, "Orchestration session registry is unavailable"},  // the default effects know no session
    };
    for (Case const& c : cases) {
        CompleteV2AgentTaskInput in{run.id, c.step, c.attempt, session, Json(), std::nullopt, 0, 0};
        EXPECT_EQ(cmd::orchestration_complete_agent_task_inner(*state, *effects, in).error(), c.error) << c.step;
    }
}

}  // namespace
}  // namespace ravel::orchestration::test
