/*
 * Feeds small JSON arguments to the readers of the orchestration command inputs and pins both the
 * decoded values and the exact refusal texts. The refusal test goes through
 * `decode_orchestration_input`, with the success or error of each row flattened to one string by
 * `decode_error` and the expected prefix added by `wrap`. The other two tests call `json::read`
 * directly on the inner value, so no `input` key or command name is involved there. One covers
 * inputs given as objects by key, the other inputs given as arrays by position. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/inputs.h"

namespace ravel::orchestration {
namespace {

// The refusal of an unknown status lists the accepted ones in this order and punctuation, so a
// status added, renamed or moved in the reader has to be changed here too.
constexpr std::string_view kRunStatuses =
    "`draft`, `validating`, `awaiting_approval`, `queued`, `running`, `paused`, `waiting_user`, `succeeded`, "
    "`failed`, `cancelled`, `recovering`";

// Turns success into the word `decoded`, so each instantiation has the same signature whatever `T`
// is, and the table below can hold them as plain function pointers.
template <class T>
std::string decode_error(std::string_view command, std::string_view args) {
    auto r = decode_orchestration_input<T>(command, Json::parse(args));
    return r ? std::string("decoded") : r.error();
}

// The prefix that surrounds a refusal, including the one for a missing `input` key, which names
// the command a second time inside the message.
std::string wrap(std::string_view command, std::string_view message) {
    return fmt::format("invalid args `input` for command `{}`: {}", command, message);
}

TEST(OrchestrationInputs, RefusalsCarryTheReaderTexts) {
    struct Case {
        std::string_view command;
        std::string (*decode)(std::string_view, std::string_view);
        std::string_view args;
        std::string want;  // "decoded" or the message inside the wrapper
    };
    auto run_input = &decode_error<TransitionOrchestrationRunInput>;
    auto step_input = &decode_error<TransitionOrchestrationStepInput>;
    auto task_input = &decode_error<CompleteV2AgentTaskInput>;
    // Arrays are read by position, and a refused length is the index of the first required element
    // that is missing, not always the size given. `["r"]` reports 1 because `status` is at index
    // 1, while an empty definition array reports 2: the two leading elements may be absent and
    // `name` at index 2 may not. Two elements are enough for a run transition, as its third is
    // optional, but a fourth is refused. Unknown keys such as `x` are ignored, status names are
    // case-sensitive, and 9223372036854775808 is one more than an i64 holds.
    Case const cases[] = {
        {"orchestration_transition_run", run_input, R"({"input": {"runId": "r", "status": "paused", "x": [1]}})",
         "decoded"},
        {"orchestration_transition_run", run_input, R"({"input": {"runId": "r", "status": "Paused"}})",
         fmt::format("unknown variant `Paused`, expected one of {}", kRunStatuses)},
        {"orchestration_transition_run", run_input, R"({})",
         "command orchestration_transition_run missing required key input"},
        {"orchestration_transition_run", run_input, R"({"input": "r"})",
         R"(invalid type: string "r", expected struct TransitionOrchestrationRunInput)"},
        {"orchestration_transition_run", run_input, R"({"input": ["r", "queued"]})", "decoded"},
        {"orchestration_transition_run", run_input, R"({"input": ["r"]})",
         "invalid length 1, expected struct TransitionOrchestrationRunInput with 3 elements"},
        {"orchestration_transition_run", run_input, R"({"input": ["r", "queued", null, 1]})",
         "invalid length 4, expected fewer elements in array"},
        {"orchestration_transition_run", run_input, R"({"input": {"status": "queued"}})", "missing field `runId`"},
        {"orchestration_save_definition", &decode_error<SaveOrchestrationDefinitionInput>, R"({"input": []})",
         "invalid length 2, expected struct SaveOrchestrationDefinitionInput with 5 elements"},
        {"orchestration_save_definition", &decode_error<SaveOrchestrationDefinitionInput>,
         R"({"input": {"name": "n", "description": null, "plan": {}}})",
         "invalid type: null, expected a string"},
        {"orchestration_start_run", &decode_error<StartOrchestrationRunInput>, R"({"input": {}})",
         "missing field `projectPath`"},
        {"orchestration_transition_step", step_input,
         R"({"input": {"runId": "r", "stepId": "s", "status": "running", "attempt": 2.0}})",
         "invalid type: floating point `2.0`, expected i64"},
        {"orchestration_transition_step", step_input,
         R"({"input": {"runId": "r", "stepId": "s", "status": "running", "attempt": "2"}})",
         R"(invalid type: string "2", expected i64)"},
        {"orchestration_complete_agent_task", task_input,
         R"({"input": {"runId": "r", "stepId": "s", "attempt": 9223372036854775808, "sessionId": "x"}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"orchestration_complete_agent_task", task_input,
         R"({"input": {"runId": "r", "stepId": "s", "attempt": 1, "sessionId": "x", "inputTokens": null}})",
         "invalid type: null, expected i64"},
        {"orchestration_request_approval", &decode_error<RequestOrchestrationApprovalInput>,
         R"({"input": {"runId": "r", "kind": "tool", "prompt": "p", "timeoutMs": -1}})",
         "invalid value: integer `-1`, expected u64"},
        {"orchestration_request_approval", &decode_error<RequestOrchestrationApprovalInput>,
         R"({"input": {"runId": "r", "kind": "tool", "prompt": "p", "timeoutMs": 0}})", "decoded"},
        {"orchestration_resolve_approval", &decode_error<ResolveOrchestrationApprovalInput>,
         R"({"input": {"approvalId": "a", "approved": "true"}})", R"(invalid type: string "true", expected a boolean)"},
    };
    for (auto const& c : cases) {
        // Many rows share a command, so the JSON text is what identifies a failing one.
        SCOPED_TRACE(c.args);
        std::string got = c.decode(c.command, c.args);
        EXPECT_EQ(got, c.want == "decoded" ? c.want : wrap(c.command, c.want));
    }
}

TEST(OrchestrationInputs, DefaultsAndNullsByKey) {
    // A missing key and an explicit null differ for plain JSON fields: `policy` is left out and
    // becomes an empty object, while `budget` is given as null and stays null.
    auto start = json::read<StartOrchestrationRunInput>(
        Json::parse(R"({"projectPath": "/p", "objective": "o", "plan": {}, "budget": null})"));
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(start->policy, Json::object());
    EXPECT_TRUE(start->budget.is_null());
    EXPECT_EQ(start->specification, "");

    // For optional fields null means absent. The integer 3 is accepted for the floating point
    // `costUsd`, although the reverse, 2.0 for the integer `attempt`, is refused in the table
    // above.
    auto step = json::read<TransitionOrchestrationStepInput>(Json::parse(
        R"({"runId": "r", "stepId": "s", "status": "verifying", "attempt": null, "output": null, "costUsd": 3})"));
    ASSERT_TRUE(step) << step.error();
    EXPECT_FALSE(step->attempt);
    EXPECT_FALSE(step->output);
    ASSERT_TRUE(step->cost_usd);
    EXPECT_EQ(*step->cost_usd, 3.0);
    // Presence decides, not truthiness: an `output` of false must arrive as a value and not be
    // dropped like null.
    auto falsy = json::read<TransitionOrchestrationStepInput>(
        Json::parse(R"({"runId": "r", "stepId": "s", "status": "running", "output": false, "attempt": 2})"));
    ASSERT_TRUE(falsy);
    EXPECT_EQ(falsy->output, Json(false));
    EXPECT_EQ(falsy->attempt, 2);

    // `inputTokens` falls back to 0 only when its key is missing, since an explicit null is
    // refused above. An empty `sessionId` passes, so this reader checks the type of the string and
    // not its content.
    auto task = json::read<CompleteV2AgentTaskInput>(
        Json::parse(R"({"runId": "r", "stepId": "s", "attempt": 1, "sessionId": ""})"));
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->output.is_null());
    EXPECT_EQ(task->input_tokens, 0);
    EXPECT_EQ(task->session_id, "");

    auto event = json::read<AppendOrchestrationEventInput>(Json::parse(R"({"runId": "r", "eventType": "custom.x"})"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, Json::object());
    auto artifact = json::read<SaveOrchestrationArtifactInput>(
        Json::parse(R"({"runId": "r", "kind": "log", "name": "out.txt"})"));
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->uri, "");
    EXPECT_EQ(artifact->metadata, Json::object());
}

TEST(OrchestrationInputs, ByPosition) {
    // All twelve elements are given, so a field moved in the reader's order shifts the values
    // after it. The checks sample the status at index 2, the branch at 6, the output at 7 and the
    // last element.
    auto step = json::read<TransitionOrchestrationStepInput>(
        Json::parse(R"(["r", "s", "failed", 2, null, null, "zq/b", {"x": 1}, "boom", 0.25, 5, 6])"));
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(step->status, OrchestrationStepStatus::Failed);
    EXPECT_EQ(step->branch, "zq/b");
    EXPECT_EQ((*step->output)["x"], 1);
    EXPECT_EQ(step->output_tokens, 6);

    // Null stands for an absent id here, and the plan is kept as any JSON value, even an array,
    // without a check of its shape.
    auto definition = json::read<SaveOrchestrationDefinitionInput>(Json::parse(R"([null, null, "n", "d", [1]])"));
    ASSERT_TRUE(definition) << definition.error();
    EXPECT_FALSE(definition->id);
    EXPECT_EQ(definition->plan, Json::parse("[1]"));

    // A trailing optional element may be left off, as with the blocked step here, but the third
    // element of the reassignment below is required, so two elements are refused.
    auto budget = json::read<TerminalizeV2BudgetInput>(Json::parse(R"(["r", "duration"])"));
    ASSERT_TRUE(budget);
    EXPECT_FALSE(budget->blocked_step_id);
    auto reassign = json::read<ReassignOrchestrationStepInput>(Json::parse(R"(["r", "s"])"));
    ASSERT_FALSE(reassign);
    EXPECT_EQ(reassign.error(), "invalid length 2, expected struct ReassignOrchestrationStepInput with 3 elements");
}

}  // namespace
}  // namespace ravel::orchestration
