/*
 * Pins down the JSON that frontend events turn into, and the channel and label given to their
 * kinds. The first test wraps each payload in an event for session "s1" and compares the dumped
 * text whole, so key order, nulls and omitted keys all count. The second walks the payload variant
 * by index to collect the kinds sent on the activity channel.
 */
#include <gtest/gtest.h>

#include "agents/claude_code/frontend_event.h"
#include "json/json.h"

namespace ravel::agents::claude_code {
namespace {

TEST(FrontendEvent, KindsWriteTheirKeysInOrderWithTheirOmissions) {
    fe::TurnComplete bare_turn;
    bare_turn.stop_reason = "end_turn";
    fe::TurnComplete full_turn = bare_turn;
    // An empty usage record is written as an object full of nulls, unlike the bare turn, whose
    // missing usage is a single null.
    full_turn.usage = UsageInfo{};
    // The values differ so that swapped fields show up: 3 is the cache read count and 4 the cache
    // creation count. An iteration writes them in that order, while the enclosing usage object
    // writes creation first.
    full_turn.usage->iterations = std::vector<UsageIteration>{UsageIteration{1, 2, 3, 4, "message"}};
    full_turn.cost_usd = 0.25;
    full_turn.terminal_reason = "completed";
    full_turn.model_name = "m";
    full_turn.context_window = 1000000;

    struct Case {
        FrontendPayload payload;
        char const* expected;
    };
    // Whether an unset field becomes null or disappears depends on the kind and the field:
    // session_init keeps a null model but drops thinking_effort, and process_exited keeps a null
    // exit_code where process_error drops its error_code. Tool input keeps the order it was parsed
    // in, z before a, and elapsed_seconds is a floating-point number, so 3 is written as 3.0.
    Case const cases[] = {
        {fe::SessionInit{}, R"({"type":"session_init","session_id":"s1","model":null})"},
        {fe::SessionInit{"opus", "high"},
         R"({"type":"session_init","session_id":"s1","model":"opus","thinking_effort":"high"})"},
        {fe::ProcessError{"boom", std::nullopt, std::nullopt}, R"({"type":"process_error","session_id":"s1","error":"boom"})"},
        {fe::ProcessError{"boom", "auth_required", 401},
         R"({"type":"process_error","session_id":"s1","error":"boom","error_code":"auth_required","api_error_status":401})"},
        {bare_turn,
         R"({"type":"turn_complete","session_id":"s1","duration_ms":null,"usage":null,"cost_usd":null,"duration_api_ms":null,"num_turns":null,"stop_reason":"end_turn","context_window":null,"max_output_tokens":null})"},
        {full_turn,
         R"({"type":"turn_complete","session_id":"s1","duration_ms":null,"usage":{"input_tokens":null,"output_tokens":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"service_tier":null,"server_tool_use":null,"iterations":[{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"type":"message"}]},"cost_usd":0.25,"duration_api_ms":null,"num_turns":null,"stop_reason":"end_turn","terminal_reason":"completed","model_name":"m","context_window":1000000,"max_output_tokens":null})"},
        {fe::ProcessExited{std::nullopt, std::nullopt, 1500},
         R"({"type":"process_exited","session_id":"s1","exit_code":null,"stderr_tail":null,"elapsed_ms":1500})"},
        {fe::TaskNotification{"t", "k", "completed", std::nullopt, std::nullopt, std::nullopt},
         R"({"type":"task_notification","session_id":"s1","tool_use_id":"t","task_id":"k","status":"completed"})"},
        {fe::RateLimitWarning{},
         R"({"type":"rate_limit_warning","session_id":"s1","utilization":0.0,"resets_at":null,"rate_limit_type":null,"scope_id":null,"used_percent":null,"remaining_percent":null,"window_duration_mins":null,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":null,"rate_limit_status":null,"overage_status":null,"is_using_overage":null})"},
        {fe::CompactingStatus{true, std::nullopt}, R"({"type":"compacting_status","session_id":"s1","is_compacting":true})"},
        {fe::WorkflowProgress{"t", "k", std::nullopt, 9, std::nullopt, std::nullopt},
         R"({"type":"workflow_progress","session_id":"s1","tool_use_id":"t","task_id":"k","total_tokens":9})"},
        {fe::ToolUseStart{"t", "Bash", Json::parse(R"({"z":1,"a":{"y":2,"b":3}})")},
         R"({"type":"tool_use_start","session_id":"s1","tool_use_id":"t","tool_name":"Bash","tool_input":{"z":1,"a":{"y":2,"b":3}}})"},
        {fe::ProtectedPathDeny{{PermissionDenial{"Bash", "t", nullptr}}},
         R"({"type":"protected_path_deny","session_id":"s1","denials":[{"tool_name":"Bash","tool_use_id":"t","tool_input":null}]})"},
        {fe::ToolProgress{"t", "Agent", 3}, R"({"type":"tool_progress","session_id":"s1","tool_use_id":"t","tool_name":"Agent","elapsed_seconds":3.0})"},
    };
    for (auto const& c : cases) {
        FrontendEvent event{"s1", c.payload};
        // Every case fails at the same line, so the trace names the kind; kinds with two cases are
        // told apart by the expected text.
        SCOPED_TRACE(std::string(frontend_kind_tag(event.kind())));
        EXPECT_EQ(dump_json(to_json(event)), c.expected);
    }
}

TEST(FrontendEvent, ToolAndSubAgentKindsGoOnTheActivityChannel) {
    std::vector<std::string_view> activity;
    // The cast needs the enum values to run from zero without gaps, one for each payload
    // alternative. The tags are collected in enum order, so reordering the kinds can break the
    // list below.
    for (std::size_t i = 0; i < std::variant_size_v<FrontendPayload>; ++i) {
        auto kind = static_cast<FrontendKind>(i);
        if (frontend_kind_channel(kind) == SessionChannel::Activity) activity.push_back(frontend_kind_tag(kind));
    }
    EXPECT_EQ(activity, (std::vector<std::string_view>{"tool_use_start", "tool_result", "tool_progress",
                                                       "agent_preparing", "subagent_started", "subagent_progress",
                                                       "subagent_complete", "task_notification", "task_updated",
                                                       "workflow_progress"}));
    // A label is not always its tag with hyphens: the tag rate_limit_warning has the label
    // rate-limit-window, and subagent_started gains a hyphen inside its first word.
    EXPECT_EQ(frontend_kind_label(FrontendKind::RateLimitWarning), "rate-limit-window");
    EXPECT_EQ(frontend_kind_label(FrontendKind::SubagentStarted), "sub-agent-started");
}

}  // namespace
}  // namespace ravel::agents::claude_code
