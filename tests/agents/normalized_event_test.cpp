/*
 * Pins the exact JSON text of normalized agent events. Two tables pair a payload with the text of
 * its own fields: the first covers the event kinds with optional fields absent, the second covers
 * values whose omittable fields are present. Both tests wrap the payload in a NormalizedEvent,
 * serialise it with to_json, and compare the dumped string, so member order, null against omitted,
 * and number formatting all count. The first table must stay in the order of the kind enum,
 * because the row index is checked against the event's kind.
 */
#include <gtest/gtest.h>

#include <set>
#include <fmt/format.h>

#include "agents/normalized_event.h"
#include "json/json.h"

namespace ravel::agents {
namespace {

using namespace event;

// A row holds just the tail of the object. The test adds the shared head (type, agent_id,
// session_id) and the outer braces. The view refers to a string literal, so it stays valid after
// the table is returned.
struct KindCase {
    EventPayload payload;
    std::string_view fields;  // the JSON text after "session_id"
};

// One row per kind, in declaration order: a value with every optional field
// absent, and the exact text of its own fields (nulls written, omissions left out).
std::vector<KindCase> minimal_cases() {
    // Whether an absent optional is written as null or left out is decided per field, and the
    // row's text records which. ToolResult without content gives "content":null, while
    // ToolProgress without content_delta has no such member.
    return {
        {SessionInit{}, R"("model":null)"},
        {CliSessionId{"c1"}, R"("cli_session_id":"c1")"},
        {TextDelta{"he"}, R"("text":"he")"},
        {TextComplete{"hello"}, R"("full_text":"hello")"},
        {ThinkingDelta{"hm"}, R"("thinking":"hm")"},
        {ThinkingComplete{"hmm"}, R"("full_thinking":"hmm")"},
        {ToolUseStart{"t1", "Bash", Json{{"command", "ls"}}}, R"("tool_use_id":"t1","tool_name":"Bash","tool_input":{"command":"ls"})"},
        {ToolResult{"t1", std::nullopt, true}, R"("tool_use_id":"t1","content":null,"is_error":true)"},
        {ToolProgress{"t1", "Bash", 1.5, std::nullopt}, R"("tool_use_id":"t1","tool_name":"Bash","elapsed_seconds":1.5)"},
        {TurnComplete{},
         R"("duration_ms":null,"usage":null,"cost_usd":null,"duration_api_ms":null,"num_turns":null,)"
         R"("stop_reason":null,"context_window":null,"max_output_tokens":null)"},
        {ProcessError{"boom"}, R"("error":"boom")"},
        {QuotaExhausted{"limit", "codex", {}, {}, {}, {}, false},
         R"("reason":"limit","source":"codex","provider_code":null,"message":null,"resets_at":null,)"
         R"("rate_limit_type":null,"during_turn":false)"},
        {SessionNotice{"note"}, R"("message":"note")"},
        {ProcessExited{std::nullopt, std::nullopt, 12}, R"("exit_code":null,"stderr_tail":null,"elapsed_ms":12)"},
        {ProtectedPathDeny{}, R"("denials":[])"},
        {CompactingStatus{true}, R"("is_compacting":true)"},
        {CompactComplete{"auto", {}, {}}, R"("trigger":"auto","pre_tokens":null,"post_tokens":null)"},
        {RateLimitWarning{0.5},
         R"("utilization":0.5,"resets_at":null,"rate_limit_type":null,"used_percent":null,)"
         R"("remaining_percent":null,"window_duration_mins":null,"window_label":null,"scope_id":null,)"
         R"("credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":null,)"
         R"("rate_limit_status":null,"overage_status":null,"is_using_overage":null)"},
        {UsageUpdate{},
         R"("usage":{"input_tokens":null,"output_tokens":null,"cache_creation_input_tokens":null,)"
         R"("cache_read_input_tokens":null,"service_tier":null,"server_tool_use":null})"},
        {InterruptResult{true, std::nullopt}, R"("success":true,"error":null)"},
        {ModelChanged{"m", false, "no"}, R"("model":"m","success":false,"error":"no")"},
        {EffortChanged{"high", true, std::nullopt}, R"("effort":"high","success":true,"error":null)"},
        {CodexServiceTierChanged{}, R"("service_tier":null)"},
        {ReviewModeEntered{"i1", "r"}, R"("item_id":"i1","review":"r")"},
        {ReviewModeExited{"i1", "f"}, R"("item_id":"i1","final_review":"f")"},
        {CodexPlanModeChanged{true}, R"("enabled":true)"},
        {HookPrompt{"i1", {{"h1", "x"}}}, R"("item_id":"i1","fragments":[{"hook_run_id":"h1","text":"x"}])"},
        {HookStatus{"r1", "PreToolUse", "command", "ok", std::nullopt},
         R"("run_id":"r1","event_name":"PreToolUse","kind":"command","status":"ok","duration_ms":null)"},
        {AuthTokenRefreshRequested{std::nullopt, "expired"}, R"("previous_account_id":null,"reason":"expired")"},
        {DynamicToolCallDenied{"t", std::nullopt}, R"("tool":"t","namespace":null)"},
        {McpStartupStatus{"srv", "failed", "x"}, R"("name":"srv","status":"failed","error":"x")"},
        {CapabilitiesDiscovered{}, R"("models":null,"commands":null,"agents":null,"account":null,"output_styles":null)"},
        {AgentPreparing{"t1"}, R"("tool_use_id":"t1")"},
        {SubAgentStarted{"t1", "d", "general", std::nullopt}, R"("tool_use_id":"t1","description":"d","subagent_type":"general")"},
        {SubAgentProgress{"t1", {}, {}, {}}, R"("tool_use_id":"t1","tool_count":null,"token_count":null,"current_activity":null)"},
        {SubAgentComplete{"t1", {}, {}, {}, {}}, R"("tool_use_id":"t1","tool_count":null,"token_count":null)"},
        {TaskNotification{"t1", "k1", "done", {}, {}, {}}, R"("tool_use_id":"t1","task_id":"k1","status":"done")"},
        {TaskUpdated{"k1", Json{{"status", "done"}}}, R"("task_id":"k1","patch":{"status":"done"})"},
    };
}

TEST(NormalizedEvent, EveryKindWritesTypeAgentSessionThenItsFieldsInOrder) {
    auto cases = minimal_cases();
    // Stops the test on a mismatch, because the loop takes the row index for the kind's number and
    // a missing row would shift the rows after it.
    ASSERT_EQ(cases.size(), kEventKindCount);
    std::set<std::string_view> tags;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        NormalizedEvent e{AgentId::Codex, "s1", cases[i].payload};
        // An assertion rather than an expectation: once a row is out of place, the later
        // comparisons would be reported under the wrong kind.
        ASSERT_EQ(static_cast<std::size_t>(e.kind()), i);
        std::string_view tag = event_kind_tag(e.kind());
        SCOPED_TRACE(tag);
        tags.insert(tag);
        // Doubled braces are fmt's escape for literal ones. For SubAgentStarted the text starts
        // {"type":"subagent_started","agent_id":"codex","session_id":"s1","tool_use_id":"t1". The
        // fields go in as an argument, so braces inside them need no escaping.
        std::string want = fmt::format(R"({{"type":"{}","agent_id":"codex","session_id":"s1",{}}})", tag, cases[i].fields);
        EXPECT_EQ(dump_json(to_json(e)), want);
        // The two ways to serialise an event must agree, so a caller may use either.
        EXPECT_EQ(json::write(e), to_json(e));
    }
    // The set drops duplicates, so the size only reaches the kind count when no two kinds share a
    // tag.
    EXPECT_EQ(tags.size(), kEventKindCount);
    // The loop takes its expected tag from event_kind_tag itself and would not notice a renamed
    // tag, so one literal is pinned here. Note that the tag spells subagent as one word although
    // the name has two capitals.
    EXPECT_EQ(event_kind_tag(EventKind::SubAgentStarted), "subagent_started");
    EXPECT_EQ(event_kind_name(EventKind::SubAgentStarted), "SubAgentStarted");
}

// An omittable field must show up at its own position and not at the end: terminal_reason and
// model_name stand between stop_reason and context_window.
TEST(NormalizedEvent, PresentValuesOfOmittableFieldsAreWrittenInPlace) {
    struct Case {
        EventPayload payload;
        std::string fields;
    };
    // With a single counter set, the nested object shows that its other five members are written
    // as null and not dropped.
    UsageInfo usage;
    usage.output_tokens = 5;
    std::string_view const usage_text =
        R"({"input_tokens":null,"output_tokens":5,"cache_creation_input_tokens":null,)"
        R"("cache_read_input_tokens":null,"service_tier":null,"server_tool_use":null})";
    // duration_api_ms and context_window stay unset, so the expected text also has nulls standing
    // between present values.
    TurnComplete turn;
    turn.duration_ms = 10;
    turn.usage = usage;
    turn.cost_usd = 0.25;
    turn.num_turns = 2;
    turn.stop_reason = "end_turn";
    turn.terminal_reason = "done";
    turn.model_name = "m";
    turn.max_output_tokens = 100;
    // The last argument is a present value that happens to be JSON null, which is not the same as
    // an absent one: it is written as "acp":null, whereas the default-constructed value in the
    // first table has no acp member.
    CapabilitiesDiscovered caps{Json::array(), Json::array(), Json::array(), Json::object(), Json::array(), Json(nullptr)};
    // Doubles keep their fraction when dumped: an elapsed time of 2.0 is written as 2.0, not 2,
    // while the integer counters have no decimal point.
    Case const cases[] = {
        {SessionInit{"m", "high"}, R"("model":"m","thinking_effort":"high")"},
        {ToolProgress{"t1", "Bash", 2.0, "out"}, R"("tool_use_id":"t1","tool_name":"Bash","elapsed_seconds":2.0,"content_delta":"out")"},
        {turn,
         fmt::format(R"("duration_ms":10,"usage":{},"cost_usd":0.25,"duration_api_ms":null,"num_turns":2,)"
                     R"("stop_reason":"end_turn","terminal_reason":"done","model_name":"m","context_window":null,)"
                     R"("max_output_tokens":100)",
                     usage_text)},
        {ProcessExited{-1, "tail", 3}, R"("exit_code":-1,"stderr_tail":"tail","elapsed_ms":3)"},
        {caps, R"("models":[],"commands":[],"agents":[],"account":{},"output_styles":[],"acp":null)"},
        {SubAgentStarted{"t1", "d", "g", "m"}, R"("tool_use_id":"t1","description":"d","subagent_type":"g","model":"m")"},
        {SubAgentComplete{"t1", 3, 4, "m", "ok"}, R"("tool_use_id":"t1","tool_count":3,"token_count":4,"model":"m","status":"ok")"},
        {TaskNotification{"t1", "k", "done", "sum", "/o", usage},
         fmt::format(R"("tool_use_id":"t1","task_id":"k","status":"done","summary":"sum","output_file":"/o","usage":{})",
                     usage_text)},
        {ProtectedPathDeny{{PermissionDenial{"Edit", "t9", Json{{"p", 1}}}}},
         R"("denials":[{"tool_name":"Edit","tool_use_id":"t9","tool_input":{"p":1}}])"},
    };
    for (auto const& c : cases) {
        // Agent and session differ from those of the first test, which shows that the head is
        // taken from the event and is not fixed text.
        NormalizedEvent e{AgentId::Grok, "s2", c.payload};
        SCOPED_TRACE(event_kind_tag(e.kind()));
        EXPECT_EQ(dump_json(to_json(e)),
                  fmt::format(R"({{"type":"{}","agent_id":"grok","session_id":"s2",{}}})", event_kind_tag(e.kind()), c.fields));
    }
}

}  // namespace
}  // namespace ravel::agents
