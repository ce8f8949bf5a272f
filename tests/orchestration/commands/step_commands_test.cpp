#include <gtest/gtest.h>

#include <functional>

#include "commands_fixture.h"
#include "orchestration/commands/step_commands.h"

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
    TransitionOrchestrationStepInput to(std::string node, Step status, std::optional<std::int64_t> attempt = 1) {
        TransitionOrchestrationStepInput in;
        in.run_id = run.id;
        in.step_id = std::move(node);
        in.status = status;
        in.attempt = attempt;
        return in;
    }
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
    set_schema_version("1");
    EXPECT_EQ(cmd::orchestration_try_start_step(shell, *state, to("plan", Step::Running)).error(),
              "orchestration_try_start_step requires a frozen V2 run");
}

TEST_F(StepCommandsTest, ANegativeRequestKeepsOnlyBackendEvidence) {
    // An agent attempt never dispatched to its provider may be ended by the backend.
    auto in = to("plan", Step::Cancelled);
    in.error = "renderer says";
    in.cost_usd = 12.5;
    auto moved = cmd::orchestration_transition_step_inner(*state, *effects, in);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->step.status, Step::Cancelled);
    EXPECT_NE(moved->step.error_message, std::optional<std::string>("renderer says"));
    EXPECT_NE(moved->step.cost_usd, std::optional<double>(12.5));
    EXPECT_FALSE(moved->events.empty());
}

TEST_F(StepCommandsTest, StartAsksForRunningBeforeReadingAnything) {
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
