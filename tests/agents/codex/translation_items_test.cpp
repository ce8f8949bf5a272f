/*
 * Checks how an item's start, streamed text and completion become tool, text and status events. A
 * start opens a buffer under the item's id, deltas append to it, and the completion uses it as a
 * fallback before closing it. The events depend on that order, so the completion table replays
 * start, delta and completion for each case. Other tests cover child agents, compaction owned by a
 * particular thread, and malformed completions. Every notification passes through the harness,
 * which fails if its three translation routes give different events.
 */
#include <gtest/gtest.h>

#include "agents/codex/translation_harness.h"

namespace ravel::agents::codex {
namespace {

// A new fixture is built for each test, so buffers and children do not carry over between tests,
// though they do between calls within one.
struct ItemsFixture : ::testing::Test {
    TwoWayTranslator t;
    std::vector<Json> started(std::string const& item) { return t.run("item/started", {{"item", json_of(item)}}); }
    std::vector<Json> completed(std::string const& item) { return t.run("item/completed", {{"item", json_of(item)}}); }
};

struct StartCase {
    char const* name;
    char const* item;
    char const* tool_name;   // nullptr: no tool start
    char const* tool_input;  // JSON text
};

// All rows share one translator and the id `c1`, so the test also relies on a repeated start being
// accepted and giving its events again.
TEST_F(ItemsFixture, StartsAnnounceToolsInTheCommonVocabulary) {
    // Missing values are filled differently by kind. A command or image path that is missing or
    // not a string becomes an empty string, so the array `["ls"]` is not joined. Missing server
    // and tool names become `?`, and missing arguments become null. An empty namespace counts as
    // none, giving `dyn__t` rather than a name with an empty part. Messages, plans, unknown types
    // and items without a usable type or id announce nothing.
    std::vector<StartCase> const cases = {
        {"command", R"j({"type":"commandExecution","id":"c1","command":"ls -la","cwd":"/p"})j", "Bash",
         R"j({"command":"ls -la","cwd":"/p"})j"},
        {"command given as an array is not joined", R"j({"type":"commandExecution","id":"c1","command":["ls"]})j",
         "Bash", R"j({"command":"","cwd":""})j"},
        {"mcp call without names", R"j({"type":"mcpToolCall","id":"c1"})j", "mcp__?__?", "null"},
        {"mcp call", R"j({"type":"mcpToolCall","id":"c1","serverName":"gh","toolName":"issue","arguments":{"n":1}})j",
         "mcp__gh__issue", R"j({"n":1})j"},
        {"dynamic call with empty namespace", R"j({"type":"dynamicToolCall","id":"c1","namespace":"","tool":"t"})j",
         "dyn__t", "null"},
        {"dynamic call with namespace", R"j({"type":"dynamicToolCall","id":"c1","namespace":"ns","tool":"t","arguments":[1]})j",
         "dyn__ns__t", "[1]"},
        {"dynamic call without tool", R"j({"type":"dynamicToolCall","id":"c1"})j", "dyn__?", "null"},
        {"web search", R"j({"type":"webSearch","id":"c1","query":"q"})j", "WebSearch", R"j({"query":"q"})j"},
        {"image view reads filePath only", R"j({"type":"imageView","id":"c1","path":"/x.png"})j", "Read",
         R"j({"file_path":""})j"},
        {"image generation", R"j({"type":"imageGeneration","id":"c1","revisedPrompt":"cat"})j", "ImageGeneration",
         R"j({"revisedPrompt":"cat"})j"},
        {"coordination other than a spawn",
         R"j({"type":"collabAgentToolCall","id":"c1","tool":"wait","receiverThreadIds":["t1"]})j", "AgentCoordination",
         R"j({"tool":"wait","receiverThreadIds":["t1"],"prompt":null,"model":null,"reasoningEffort":null})j"},
        {"message", R"j({"type":"agentMessage","id":"c1","text":""})j", nullptr, nullptr},
        {"plan", R"j({"type":"plan","id":"c1"})j", nullptr, nullptr},
        {"unknown type", R"j({"type":"somethingNew","id":"c1"})j", nullptr, nullptr},
        {"no id", R"j({"type":"commandExecution","command":"ls"})j", nullptr, nullptr},
        {"numeric type", R"j({"type":3,"id":"c1"})j", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = started(c.item);
        if (!c.tool_name) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Must stop the test when the count is wrong, because the lines below index the first
        // event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["type"], "tool_use_start");
        EXPECT_EQ(events[0]["tool_use_id"], "c1");
        EXPECT_EQ(events[0]["tool_name"], c.tool_name);
        // Compared as text, so the order of the input's members is fixed as well.
        EXPECT_EQ(dump_json(events[0]["tool_input"]), dump_json(json_of(c.tool_input)));
    }
}

TEST_F(ItemsFixture, StartOpensTheBufferEvenWithoutEvents) {
    started(R"j({"type":"plan","id":"p1"})j");
    // A plan announces nothing at its start, yet its buffer has to exist so that later deltas have
    // somewhere to collect.
    auto buffer = t.state->item_buffer("p1");
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->text, "");
    // The buffer keeps the started item itself, not just text; completions and sandbox errors read
    // it later.
    EXPECT_EQ((*buffer->item)["type"], "plan");
    EXPECT_FALSE(t.state->item_buffer("nope"));

    // Params that are the item itself.
    auto bare = t.run("item/started", json_of(R"j({"type":"webSearch","id":"w1","query":"x"})j"));
    // When `params` has no `item` member, the params object itself is read as the item.
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0]["tool_name"], "WebSearch");

    // A repeated start starts a fresh buffer.
    t.run("item/agentMessage/delta", {{"itemId", "p1"}, {"delta", "abc"}});
    started(R"j({"type":"plan","id":"p1"})j");
    // The delta had added `abc` to the plan's buffer. The repeated start must discard it, or the
    // old text would end up in the new item's result.
    EXPECT_EQ(t.state->item_buffer("p1")->text, "");
}

TEST_F(ItemsFixture, SpawnCoordinationRegistersTheFirstReceiver) {
    auto events = started(R"j({"type":"collabAgentToolCall","id":"k1","tool":"spawnAgent",
                              "receiverThreadIds":["t1",5,"t2"],"prompt":"review it","model":"gpt-x"})j");
    // A spawn gives the ordinary tool start first and then the child's start, so the call is
    // announced before the agent that it creates.
    ASSERT_EQ(event_types(events), (std::vector<std::string>{"tool_use_start", "subagent_started"}));
    // The number 5 is filtered out, and both remaining receivers are listed. Only the first
    // becomes a child, which is why `t2` is not registered below.
    EXPECT_EQ(dump_json(events[0]["tool_input"]["receiverThreadIds"]), R"j(["t1","t2"])j");
    // The child's event carries the child thread's id, not the id of the spawning call `k1`.
    EXPECT_EQ(events[1]["tool_use_id"], "t1");
    EXPECT_EQ(events[1]["description"], "review it");
    EXPECT_EQ(events[1]["subagent_type"], "agent");
    EXPECT_EQ(events[1]["model"], "gpt-x");
    ASSERT_TRUE(t.state->child_agent("t1"));
    EXPECT_EQ(t.state->child_agent("t1")->owner, "agent");
    EXPECT_FALSE(t.state->child_agent("t2"));

    auto no_prompt = started(R"j({"type":"collabAgentToolCall","id":"k2","tool":"spawnAgent","receiverThreadIds":["t3"]})j");
    ASSERT_EQ(no_prompt.size(), 2u);
    // Without a prompt the description takes a fixed text, and an unknown model is left out of the
    // event instead of being sent as null.
    EXPECT_EQ(no_prompt[1]["description"], "Codex child agent");
    EXPECT_FALSE(no_prompt[1].contains("model"));

    auto nobody = started(R"j({"type":"collabAgentToolCall","id":"k3","tool":"spawnAgent","receiverThreadIds":[]})j");
    // With no receiver there is no child to register, so only the tool start remains.
    EXPECT_EQ(event_types(nobody), (std::vector<std::string>{"tool_use_start"}));
}

TEST_F(ItemsFixture, CompactionOnlyForTheOwnThread) {
    // Sets the root thread, which turns on the ownership check. The completion table further down
    // never does this, and there compactions without a `threadId` are reported.
    t.run("thread/started", {{"thread", {{"id", "root"}}}});
    // Without a threadId the notification passes the root filter but is not owned.
    EXPECT_TRUE(t.run("item/started", json_of(R"j({"item":{"type":"contextCompaction","id":"x1"}})j")).empty());
    // The notification is dropped before the buffer is opened, so nothing is left that a
    // completion could pick up.
    EXPECT_FALSE(t.state->item_buffer("x1"));
    auto own = t.run("item/started", json_of(R"j({"threadId":"root","item":{"type":"contextCompaction","id":"x2"}})j"));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["type"], "compacting_status");
    EXPECT_EQ(own[0]["is_compacting"], true);

    // Opens the buffer directly in all three states, because a start without a `threadId` would
    // not open one. Changing only one state would make the routes differ.
    t.each_state([](ThreadState& s) { s.open_item_buffer("x3", Json::object()); });
    EXPECT_TRUE(t.run("item/completed", json_of(R"j({"item":{"type":"contextCompaction","id":"x3"}})j")).empty());
    EXPECT_TRUE(t.state->item_buffer("x3"));  // a foreign completion leaves the buffer
}

// One item's life as JSON texts, with null pointers for the steps to leave out. Each row with a
// delta also has a start, since the delta needs an open buffer.
struct CompletionCase {
    char const* name;
    char const* start;      // item/started item, or nullptr
    char const* delta;      // streamed text for the item, or nullptr
    char const* completed;  // item/completed item
    char const* expected;   // the events' JSON text, with agent_id and session_id left out
};

// The general rule is that a value on the completed item wins, even when empty, and the stream
// fills in only when the value is absent or null. Web searches are an exception: they ignore the
// stream altogether.
TEST_F(ItemsFixture, CompletionsUseTheItemThenTheStreamedText) {
    // Reasoning tries the content list, the summary, the text and then the stream; entries that
    // are not strings are skipped, so `["a",1,"b"]` gives `a\n\nb`. A missing status is harmless
    // for a command but an error for coordination, and an empty one is an error for an MCP call.
    // File-change ids follow the started item: two changes give `f:change:0` and `f:change:1`, a
    // single one keeps the plain id `f`. An empty `savedPath` blocks the fallback to `result`.
    // Token counts must be whole and not negative, otherwise null is reported.
    std::vector<CompletionCase> const cases = {
        {"message with empty text ignores the stream", R"j({"type":"agentMessage","id":"m"})j", "streamed",
         R"j({"type":"agentMessage","id":"m","text":""})j", R"j([{"type":"text_complete","full_text":""}])j"},
        {"message without text uses the stream", R"j({"type":"agentMessage","id":"m"})j", "streamed",
         R"j({"type":"agentMessage","id":"m"})j", R"j([{"type":"text_complete","full_text":"streamed"}])j"},
        {"message without text or start", nullptr, nullptr, R"j({"type":"agentMessage","id":"m"})j",
         R"j([{"type":"text_complete","full_text":""}])j"},
        {"reasoning content joined", nullptr, nullptr, R"j({"type":"reasoning","id":"r","content":["a",1,"b"]})j",
         R"j([{"type":"thinking_complete","full_thinking":"a\n\nb"}])j"},
        {"reasoning falls to the summary", nullptr, nullptr,
         R"j({"type":"reasoning","id":"r","content":[],"summary":["s1","s2"]})j",
         R"j([{"type":"thinking_complete","full_thinking":"s1\n\ns2"}])j"},
        {"reasoning summary text, then text, then stream", R"j({"type":"reasoning","id":"r"})j", "thought",
         R"j({"type":"reasoning","id":"r","content":[3],"summary":[]})j",
         R"j([{"type":"thinking_complete","full_thinking":"thought"}])j"},
        {"reasoning summary string", nullptr, nullptr, R"j({"type":"reasoning","id":"r","summary":"sum","text":"t"})j",
         R"j([{"type":"thinking_complete","full_thinking":"sum"}])j"},
        {"command with null output uses the stream", R"j({"type":"commandExecution","id":"c"})j", "out\n",
         R"j({"type":"commandExecution","id":"c","aggregatedOutput":null,"output":"ignored"})j",
         R"j([{"type":"tool_result","tool_use_id":"c","content":"out\n","is_error":false}])j"},
        {"command with empty output keeps it", R"j({"type":"commandExecution","id":"c"})j", "out\n",
         R"j({"type":"commandExecution","id":"c","aggregatedOutput":"","status":"completed"})j",
         R"j([{"type":"tool_result","tool_use_id":"c","content":"","is_error":false}])j"},
        {"command failed without output", nullptr, nullptr, R"j({"type":"commandExecution","id":"c","status":"failed"})j",
         R"j([{"type":"tool_result","tool_use_id":"c","content":null,"is_error":true}])j"},
        {"command output from result", nullptr, nullptr,
         R"j({"type":"commandExecution","id":"c","result":"r","status":"declined"})j",
         R"j([{"type":"tool_result","tool_use_id":"c","content":"r","is_error":true}])j"},
        {"web search never uses the stream", R"j({"type":"webSearch","id":"w"})j", "x",
         R"j({"type":"webSearch","id":"w"})j",
         R"j([{"type":"tool_result","tool_use_id":"w","content":null,"is_error":false}])j"},
        {"mcp output", nullptr, nullptr, R"j({"type":"mcpToolCall","id":"q","output":"ok","status":""})j",
         R"j([{"type":"tool_result","tool_use_id":"q","content":"ok","is_error":true}])j"},
        {"file change ids follow the started item",
         R"j({"type":"fileChange","id":"f","changes":[{"path":"a"},{"path":"b"}]})j", nullptr,
         R"j({"type":"fileChange","id":"f","output":"done"})j",
         R"j([{"type":"tool_result","tool_use_id":"f:change:0","content":"done","is_error":false},
             {"type":"tool_result","tool_use_id":"f:change:1","content":"done","is_error":false}])j"},
        {"file change without start and one change", nullptr, nullptr,
         R"j({"type":"fileChange","id":"f","changes":[{"path":"a"}],"result":"r","aggregatedOutput":"no","status":"failed"})j",
         R"j([{"type":"tool_result","tool_use_id":"f","content":"r","is_error":true}])j"},
        {"file change whose changes lack paths", nullptr, nullptr,
         R"j({"type":"fileChange","id":"f","changes":[{"diff":"x"}],"output":"o"})j", "[]"},
        {"image generation with empty savedPath", nullptr, nullptr,
         R"j({"type":"imageGeneration","id":"g","savedPath":"","result":"/r.png"})j",
         R"j([{"type":"tool_result","tool_use_id":"g","content":null,"is_error":false}])j"},
        {"image generation from result", nullptr, nullptr, R"j({"type":"imageGeneration","id":"g","result":"/r.png"})j",
         R"j([{"type":"tool_result","tool_use_id":"g","content":"![Generated](/r.png)","is_error":false}])j"},
        {"dynamic call failure beats completed status", nullptr, nullptr,
         R"j({"type":"dynamicToolCall","id":"d","success":false,"status":"completed",
             "contentItems":[{"type":"inputText","text":"a"},{"type":"inputImage","imageUrl":"u"},{"type":"other","text":"z"}]})j",
         R"j([{"type":"tool_result","tool_use_id":"d","content":"a\n\n![dynamic tool output](u)","is_error":true}])j"},
        {"dynamic call with foreign content items", nullptr, nullptr,
         R"j({"type":"dynamicToolCall","id":"d","status":"failed","contentItems":[{"type":"other"}]})j",
         R"j([{"type":"tool_result","tool_use_id":"d","content":null,"is_error":true}])j"},
        {"coordination without status is an error", nullptr, nullptr, R"j({"type":"collabAgentToolCall","id":"k"})j",
         R"j([{"type":"tool_result","tool_use_id":"k","content":"agents: null","is_error":true}])j"},
        {"coordination completed", nullptr, nullptr,
         R"j({"type":"collabAgentToolCall","id":"k","status":"completed","agentsStates":{"t1":{"status":"done"}}})j",
         R"j([{"type":"tool_result","tool_use_id":"k","content":"agents: {\"t1\":{\"status\":\"done\"}}","is_error":false}])j"},
        {"plan from the stream", R"j({"type":"plan","id":"p"})j", "step 1",
         R"j({"type":"plan","id":"p","status":"failed"})j",
         R"j([{"type":"tool_use_start","tool_use_id":"p","tool_name":"ExitPlanMode","tool_input":{"plan":"step 1"}},
             {"type":"tool_result","tool_use_id":"p","content":null,"is_error":false}])j"},
        {"review mode", nullptr, nullptr, R"j({"type":"enteredReviewMode","id":"v","review":"r"})j",
         R"j([{"type":"review_mode_entered","item_id":"v","review":"r"}])j"},
        {"review mode exit without review", nullptr, nullptr, R"j({"type":"exitedReviewMode","id":"v"})j",
         R"j([{"type":"review_mode_exited","item_id":"v","final_review":""}])j"},
        {"hook prompt keeps whole fragments", nullptr, nullptr,
         R"j({"type":"hookPrompt","id":"h","fragments":[{"text":"x"},{"hookRunId":"r1","text":"y"},5]})j",
         R"j([{"type":"hook_prompt","item_id":"h","fragments":[{"hook_run_id":"r1","text":"y"}]}])j"},
        {"hook prompt without usable fragments", nullptr, nullptr,
         R"j({"type":"hookPrompt","id":"h","fragments":[{"text":"x"}]})j", "[]"},
        {"compaction with tokens", nullptr, nullptr, R"j({"type":"contextCompaction","id":"x","preTokens":12000})j",
         R"j([{"type":"compact_complete","trigger":"auto","pre_tokens":12000,"post_tokens":null}])j"},
        {"compaction with negative tokens", nullptr, nullptr, R"j({"type":"contextCompaction","id":"x","preTokens":-5})j",
         R"j([{"type":"compact_complete","trigger":"auto","pre_tokens":null,"post_tokens":null}])j"},
        {"compaction with fractional tokens", nullptr, nullptr, R"j({"type":"contextCompaction","id":"x","preTokens":3.5})j",
         R"j([{"type":"compact_complete","trigger":"auto","pre_tokens":null,"post_tokens":null}])j"},
        {"compaction failed", nullptr, nullptr, R"j({"type":"contextCompaction","id":"x","status":"failed"})j",
         R"j([{"type":"process_error","error":"Context compaction failed (Codex reported status: failed)"}])j"},
        {"user message", R"j({"type":"userMessage","id":"u"})j", nullptr, R"j({"type":"userMessage","id":"u"})j", "[]"},
    };
    for (auto const& c : cases) {
        // Adds the row's name to any failure, since the checks below are the same for all rows.
        SCOPED_TRACE(c.name);
        // Rows reuse ids such as `c` and `f`, so each needs its own translator; otherwise a buffer
        // or started item from an earlier row could change the result.
        TwoWayTranslator fresh;
        if (c.start) fresh.run("item/started", {{"item", json_of(c.start)}});
        // The message delta serves for all item types, because text is added by item id alone. The
        // id comes from the completed item, so the text lands in the buffer that the completion
        // reads.
        if (c.delta) fresh.run("item/agentMessage/delta", {{"itemId", json_of(c.completed)["id"]}, {"delta", c.delta}});
        auto events = fresh.run("item/completed", {{"item", json_of(c.completed)}});
        Json expected = json_of(c.expected);
        for (Json& e : events) {
            e.erase("agent_id");
            e.erase("session_id");
        }
        // Events are compared after the ids are removed, in order, so a plan's tool start must
        // come before its result.
        EXPECT_EQ(dump_json(Json(events)), dump_json(expected));
        // The buffer must be gone even when the completion gives no events, as for a user message
        // or a file change without paths.
        EXPECT_FALSE(fresh.state->item_buffer(json_of(c.completed)["id"].get<std::string>()));
    }
}

TEST_F(ItemsFixture, CompletionWithoutTypeOrIdKeepsTheBuffer) {
    started(R"j({"type":"agentMessage","id":"m"})j");
    // Without a type the completion is ignored entirely, and a numeric id is not converted, so
    // neither call can close the buffer.
    EXPECT_TRUE(completed(R"j({"id":"m"})j").empty());
    EXPECT_TRUE(completed(R"j({"type":"agentMessage","id":7})j").empty());
    EXPECT_TRUE(t.state->item_buffer("m"));
    // An unknown type with a valid id gives no events but does close the buffer, so item types
    // added later do not leave entries behind.
    EXPECT_TRUE(completed(R"j({"type":"novel","id":"m"})j").empty());
    EXPECT_FALSE(t.state->item_buffer("m"));
}

}  // namespace
}  // namespace ravel::agents::codex
