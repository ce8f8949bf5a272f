/*
 * Feeds Grok's sub-agent notifications and ordinary session updates to an AcpEventMapper and
 * checks the events that come out and the bookkeeping left behind. A tool call with a
 * subagent_type opens a call in the registry, a "subagent_spawned" notification binds the child's
 * identifiers to it, and later progress and finish notifications find the call through those
 * links. The mapper keeps this state from one message to the next, so the order of messages within
 * a test is part of what is tested. The helpers of the fixture build the messages and turn the
 * output into JSON. The rules for choosing a call, reading identifiers and normalizing status
 * words are also tested directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/acp/event_mapper.h"
#include "agents/acp/grok_notifications.h"
#include "json/json.h"

namespace ravel::agents::acp {
namespace {

using Types = std::vector<std::string>;

struct GrokFixture : ::testing::Test {
    // Must stay above mapper, whose initializer uses it; members are initialized in the order they
    // are declared.
    std::shared_ptr<AcpSessionState> state = std::make_shared<AcpSessionState>();
    AcpEventMapper mapper{AgentId::Grok, "Grok Build", "S", state};

    static std::vector<Json> as_json(MapperOutput const& out) {
        std::vector<Json> events;
        for (auto const& e : out.events) events.push_back(to_json(e));
        return events;
    }
    // Sends the payload as the "update" of a Grok notification through the general entry point, so
    // the dispatch on the method name is covered too. It also checks each time that no mode change
    // is reported.
    std::vector<Json> grok(Json payload) {
        auto out = mapper.handle_notification_with_mode_fence(kGrokSessionNotificationMethod,
                                                              {{"sessionId", "a"}, {"update", std::move(payload)}}, false);
        EXPECT_FALSE(out.mode);
        return as_json(out);
    }
    // Leaves "_meta" out entirely when none is given, so a call without a prompt id is sent as a
    // message without the key and not with a null.
    std::vector<Json> session_update(Json update, Json meta = nullptr) {
        Json params = {{"sessionId", "a"}, {"update", std::move(update)}};
        if (!meta.is_null()) params["_meta"] = std::move(meta);
        return as_json(mapper.handle_update_with_mode_fence(params, false));
    }
    // Opens a sub-agent call and drops the events it causes. The model is always "grok-4", so
    // where a test later sees that model it was taken from the call and not from the child's
    // notification.
    void spawn_call(std::string const& id, std::string const& type, std::string const& description,
                    std::optional<std::string> prompt_id = std::nullopt) {
        Json meta = nullptr;
        if (prompt_id) meta = {{"promptId", *prompt_id}};
        session_update({{"sessionUpdate", "tool_call"},
                        {"toolCallId", id},
                        {"rawInput", {{"subagent_type", type}, {"description", description}, {"model", "grok-4"}}}},
                       meta);
    }
    // Reports a status for the call from the agent's side, as opposed to the child's own
    // "subagent_finished".
    std::vector<Json> terminal(std::string const& id, std::string const& status) {
        return session_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}});
    }
    static std::vector<std::string> types(std::vector<Json> const& events) {
        std::vector<std::string> out;
        for (auto const& e : events) out.push_back(e["type"].get<std::string>());
        return out;
    }
};

TEST_F(GrokFixture, SpawnedChildrenBindToTheirCall) {
    spawn_call("call-1", "explore", "Map the code");
    auto started = grok({{"sessionUpdate", "subagent_spawned"},
                         {"subagent_id", "sa-1"},
                         {"childSessionId", "cs-1"},
                         {"model", "grok-code-fast"}});
    ASSERT_EQ(types(started), Types{"subagent_started"});
    // The notification has neither a prompt id nor a description. It is bound to call-1 because
    // that is the single pending call, and the description and type of the event come from the
    // call.
    EXPECT_EQ(started[0]["tool_use_id"], "call-1");
    EXPECT_EQ(started[0]["description"], "Map the code");
    EXPECT_EQ(started[0]["subagent_type"], "explore");
    // The model named by the child replaces the call's "grok-4".
    EXPECT_EQ(started[0]["model"], "grok-code-fast");
    auto registry = mapper.subagents().lock();
    EXPECT_EQ(registry->calls.at("call-1").grok_subagent_id, "sa-1");
    EXPECT_EQ(registry->calls.at("call-1").child_session_id, "cs-1");
    // Both identifiers lead to the call, so a later notification may carry either one.
    EXPECT_EQ(registry->child_links.at("sa-1"), "call-1");
    EXPECT_EQ(registry->child_links.at("cs-1"), "call-1");
}

TEST_F(GrokFixture, PayloadAndKindAreFoundUnderTheirAlternateNames) {
    spawn_call("call-1", "explore", "x");
    // Handed straight to the Grok mapping. The payload sits under "notification" instead of
    // "update", its kind under "type", and the identifier is in camelCase.
    auto via_notification = as_json(mapper.map_grok_session_notification(
        {{"notification", {{"type", "subagent_spawned"}, {"subagentId", "sa-1"}}}}));
    EXPECT_EQ(types(via_notification), Types{"subagent_started"});
    // Here the payload is the params object itself and the kind is under "kind". It yields events
    // because the previous step already linked sa-1 to call-1.
    auto flat = as_json(mapper.map_grok_session_notification(
        {{"kind", "subagent_progress"}, {"subagent_id", "sa-1"}, {"toolCallCount", 2}}));
    EXPECT_EQ(types(flat), (Types{"tool_progress", "subagent_progress"}));
    // A present "sessionUpdate" of the wrong type hides "type".
    EXPECT_TRUE(grok({{"sessionUpdate", 1}, {"type", "subagent_progress"}, {"subagent_id", "sa-1"}}).empty());
    // A kind that is not known gives no events, even for a child that is bound.
    EXPECT_TRUE(grok({{"sessionUpdate", "subagent_paused"}, {"subagent_id", "sa-1"}}).empty());
}

TEST_F(GrokFixture, SpawnsThatCannotBeBoundAreDropped) {
    spawn_call("call-1", "explore", "x", "p1");
    struct Case {
        char const* name;
        Json payload;
    };
    // The first row has only empty identifiers, so there is nothing to link. The second has a
    // usable one, but its prompt p2 differs from the p1 of call-1, which rules out the only
    // pending call.
    Case const cases[] = {
        {"no identifiers", {{"sessionUpdate", "subagent_spawned"}, {"subagent_id", ""}, {"childSessionId", ""}}},
        {"other prompt", {{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "c"}, {"parentPromptId", "p2"}}},
    };
    for (auto const& c : cases) EXPECT_TRUE(grok(c.payload).empty()) << c.name;
    EXPECT_FALSE(mapper.subagents().lock()->calls.at("call-1").grok_subagent_id);

    spawn_call("call-2", "explore", "y");
    // With two calls pending, the description decides: "y" is that of call-2, while call-1 has
    // "x".
    grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "a"}, {"description", "y"}});  // call-2 by description
    // Call-2 is bound by now, so call-1 is the one candidate left, and its prompt id p1 matches as
    // well.
    grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "b"}, {"parentPromptId", "p1"}});  // binds call-1
    // Identifiers linked to two different calls contradict each other.
    EXPECT_TRUE(grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "a"}, {"child_session_id", "b"}}).empty());
    // The contradictory notification must leave both links as they were, and the dropped child "c"
    // must never have been linked.
    auto registry = mapper.subagents().lock();
    EXPECT_EQ(registry->child_links.at("a"), "call-2");
    EXPECT_EQ(registry->child_links.at("b"), "call-1");
    EXPECT_FALSE(registry->child_links.contains("c"));
}

TEST_F(GrokFixture, PendingCallsAreChosenByScore) {
    // Builds a pending call; the ordinal stands for the order in which calls were opened.
    auto at = [](std::uint64_t ordinal, std::optional<std::string> prompt, std::string description, std::string type) {
        SubagentCall call;
        call.ordinal = ordinal;
        call.prompt_id = std::move(prompt);
        call.description = std::move(description);
        call.subagent_type = std::move(type);
        return call;
    };
    // The keys sort in a different order from the ordinals: "z-first" comes last in the map but
    // has ordinal 0. A tie settled by map order instead of ordinal would therefore pick the wrong
    // call.
    std::map<std::string, SubagentCall> calls = {
        {"z-first", at(0, std::nullopt, "alpha", "explore")},
        {"a-second", at(1, std::nullopt, "beta", "explore")},
        {"m-prompted", at(2, "p1", "gamma", "review")},
    };
    // Has the same description and type as "z-first" but already belongs to a child, so it must
    // not be considered.
    SubagentCall bound = at(3, std::nullopt, "alpha", "explore");
    bound.grok_subagent_id = "taken";
    calls.emplace("bound", bound);

    using Opt = std::optional<std::string>;
    struct Case {
        char const* name;
        Opt prompt, description, type, expected;
    };
    // In the third row "z-first" matches both description and type while "m-prompted" matches the
    // prompt alone, and the prompt still wins. In the last row p9 excludes "m-prompted", whose
    // prompt is p1; the two calls without a prompt id stay in but match nothing, so none is
    // chosen.
    Case const cases[] = {
        {"type ties go to the earliest", std::nullopt, "nothing", "explore", "z-first"},
        {"description beats type", std::nullopt, "beta", "explore", "a-second"},
        {"prompt beats the rest", "p1", "alpha", "explore", "m-prompted"},
        {"no match", std::nullopt, "nothing", "other", std::nullopt},
        {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"filtered by prompt, none scores", "p9", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(select_pending_grok_call(calls, c.prompt, c.description, c.type), c.expected) << c.name;

    // A single candidate is taken whatever it looks like; a differing prompt id
    // excludes a call even when it is the only one.
    std::map<std::string, SubagentCall> single = {{"only", at(0, "p1", "d", "t")}};
    // The same empty arguments chose nothing among several candidates above. Here they are enough,
    // because there is just one.
    EXPECT_EQ(select_pending_grok_call(single, std::nullopt, std::nullopt, std::nullopt), "only");
    EXPECT_EQ(select_pending_grok_call(single, "p2", "d", "t"), std::nullopt);
}

TEST_F(GrokFixture, ProgressNamesTheLastToolAndCapsCounts) {
    spawn_call("call-1", "explore", "Map the code");
    grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "sa-1"}});
    struct Case {
        char const* name;
        Json payload;
        char const* activity;
        // A null means that the notification held no count that could be used.
        Json tool_count, token_count;
    };
    // In the first row the entries {"name": 3} and {"other": "x"} name no tool, so the search from
    // the end settles on read_file, shown as "Read". Its 5000000000 tokens are over the limit and
    // become 4294967295, the largest 32-bit unsigned value. In the third row the null "name" is
    // present, so "toolName" is not looked at. Negative and fractional counts are dropped, not
    // rounded or clamped to zero.
    std::vector<Case> const cases = {
        {"last usable entry",
         {{"tools_used", Json::array({"grep", "read_file", {{"name", 3}}, {{"other", "x"}}})},
          {"tool_call_count", 4},
          {"tokensUsed", 5000000000LL}},
         "Using Read", 4, 4294967295LL},
        {"object names", {{"toolsUsed", Json::array({{{"tool_name", "run_terminal_command"}}})}}, "Using Bash", nullptr,
         nullptr},
        {"present name hides others", {{"tools_used", Json::array({{{"name", nullptr}, {"toolName", "grep"}}})}},
         "Map the code", nullptr, nullptr},
        {"blank names", {{"tools_used", Json::array({"   "})}, {"toolCallCount", -1}}, "Map the code", nullptr, nullptr},
        {"no list", {{"tools_used", "grep"}, {"tool_call_count", 1.5}}, "Map the code", nullptr, nullptr},
    };
    // The rows share one bound child. The later ones expect the call's description again after
    // "Using Read" and "Using Bash", so an activity lasts for its own notification only.
    for (auto const& c : cases) {
        Json payload = c.payload;
        payload["sessionUpdate"] = "subagent_progress";
        payload["subagent_id"] = "sa-1";
        auto events = grok(payload);
        // One progress notification gives two events, one for the tool call and one for the
        // sub-agent; the checks below index both.
        ASSERT_EQ(types(events), (Types{"tool_progress", "subagent_progress"})) << c.name;
        EXPECT_EQ(events[0]["tool_use_id"], "call-1");
        EXPECT_EQ(events[0]["tool_name"], "Agent");
        EXPECT_EQ(events[1]["current_activity"], c.activity) << c.name;
        EXPECT_EQ(events[1]["tool_count"], c.tool_count) << c.name;
        EXPECT_EQ(events[1]["token_count"], c.token_count) << c.name;
    }
    // Counts as they arrive on the wire (parsed, so unsigned).
    auto parsed = grok(Json::parse(
        R"({"sessionUpdate":"subagent_progress","subagent_id":"sa-1","tokens_used":5000000000,"toolCallCount":7})"));
    EXPECT_EQ(parsed[1]["token_count"], 4294967295LL);
    EXPECT_EQ(parsed[1]["tool_count"], 7);
    // Progress only follows an existing link. Unlike a spawn, it never binds a child to a call.
    EXPECT_TRUE(grok({{"sessionUpdate", "subagent_progress"}, {"subagent_id", "unknown"}}).empty());
}

TEST_F(GrokFixture, FinishedChildrenCompleteTheirCall) {
    struct Case {
        Json extra;
        char const* word;
        bool is_error;
        char const* content;
    };
    // The word is derived from the status, and anything but "done" counts as an error,
    // "interrupted" included. Output that is text is used as it is, an object is written out as
    // JSON, and a null gives the standard sentence with the normalized word. "Done" with a capital
    // is not recognized, so it ends as "error".
    std::vector<Case> const cases = {
        {{{"status", "succeeded"}}, "done", false, "Grok sub-agent finished with status done."},
        {{{"status", "timeout"}, {"output", "ran out"}}, "error", true, "ran out"},
        {{{"status", "killed"}, {"output", {{"summary", "partial"}}}}, "interrupted", true, R"({"summary":"partial"})"},
        {{{"status", ""}, {"output", nullptr}}, "error", true, "Grok sub-agent finished with status error."},
        {{{"status", "Done"}, {"model", ""}}, "error", true, "Grok sub-agent finished with status error."},
    };
    // Each row needs a new call and child, because finishing removes both the call and its link.
    int n = 0;
    for (auto const& c : cases) {
        std::string id = "call-" + std::to_string(++n), child = "child-" + std::to_string(n);
        spawn_call(id, "explore", "d");
        grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", child}});
        Json payload = {{"sessionUpdate", "subagent_finished"}, {"subagent_id", child}, {"toolCalls", 3},
                        {"tokens_used", 1200}};
        // Adds the row's fields to the common ones, so every row reports the same counts.
        payload.update(c.extra);
        auto events = grok(payload);
        ASSERT_EQ(types(events), (Types{"tool_result", "subagent_complete"})) << c.word;
        EXPECT_EQ(events[0]["tool_use_id"], id);
        EXPECT_EQ(events[0]["content"], c.content) << c.word;
        EXPECT_EQ(events[0]["is_error"], c.is_error) << c.word;
        EXPECT_EQ(events[1]["status"], c.word);
        EXPECT_EQ(events[1]["tool_count"], 3);
        EXPECT_EQ(events[1]["token_count"], 1200);
        // No row names a usable model, the empty string in the last one included, so the model of
        // the original call is used.
        EXPECT_EQ(events[1]["model"], "grok-4");
        // The lock lives only to the end of the row and is released before the next row uses the
        // mapper again.
        auto registry = mapper.subagents().lock();
        EXPECT_FALSE(registry->calls.contains(id));
        EXPECT_FALSE(registry->child_links.contains(child));
    }
}

TEST_F(GrokFixture, EachCallCompletesOnceWhicheverReportComesFirst) {
    // The child's end first: the agent's own terminal update is swallowed.
    spawn_call("first", "explore", "a");
    grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "c1"}});
    EXPECT_EQ(grok({{"sessionUpdate", "subagent_finished"}, {"subagent_id", "c1"}, {"status", "done"}}).size(), 2u);
    EXPECT_TRUE(terminal("first", "completed").empty());
    // The record that the child had already ended is used up by the update it swallowed, so
    // nothing stays behind for a call that is closed on both sides.
    EXPECT_TRUE(mapper.subagents().lock()->grok_finished.empty());

    // The agent's "completed" first: deferred, then one completion.
    spawn_call("second", "explore", "b");
    grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "c2"}});
    EXPECT_TRUE(terminal("second", "completed").empty());
    // This gives the only completion of the call, and the model named here takes the place of
    // "grok-4".
    auto done = grok({{"sessionUpdate", "subagent_finished"}, {"subagent_id", "c2"}, {"status", "done"},
                      {"model", "grok-code-fast"}});
    ASSERT_EQ(types(done), (Types{"tool_result", "subagent_complete"}));
    EXPECT_EQ(done[1]["model"], "grok-code-fast");
    // The agent's own update came before the child's end, so there is no later one to swallow and
    // no record may remain.
    EXPECT_FALSE(mapper.subagents().lock()->grok_finished.contains("second"));
    EXPECT_FALSE(mapper.turn().lock()->pending_tools.contains("second"));

    // A failure of a never-announced child ends the call at once; its late end
    // finds no link.
    spawn_call("third", "explore", "c");
    // No child was bound, so there is no later report to wait for: the result and the completion
    // come out at once. The call is then gone, which leaves the late spawn nothing to bind to.
    EXPECT_EQ(terminal("third", "failed").size(), 2u);
    EXPECT_TRUE(grok({{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "c3"}}).empty());
    EXPECT_TRUE(grok({{"sessionUpdate", "subagent_finished"}, {"subagent_id", "c3"}}).empty());
}

TEST_F(GrokFixture, AGrokTurnMapsLineByLine) {
    // A Grok Build turn as the agent writes it: a sub-agent launched next to an
    // ordinary read, its child reported through the extension, the agent's own
    // "completed" arriving before the child's end.
    std::string const ext(kGrokSessionNotificationMethod);
    struct Line {
        std::string method;
        char const* params;
        Types types;
    };
    // All lines go through the same mapper in this order. The first spawn event comes from the
    // tool call itself and the second from the child's announcement, which is matched by pr-1. The
    // read call_2 is pending at that moment but is no sub-agent call, so it does not compete. The
    // "completed" for call_1 yields nothing, as its child is bound and still running.
    std::vector<Line> const lines = {
        {"session/update",
         R"({"sessionId":"g1","_meta":{"promptId":"pr-1"},"update":{"sessionUpdate":"tool_call","toolCallId":"call_1","title":"Investigate flaky test","kind":"other","status":"pending","rawInput":{"subagent_type":"general-purpose","description":"Investigate flaky test","prompt":"Find why test_io flakes"}}})",
         {"tool_use_start", "subagent_started"}},
        {"session/update",
         R"({"sessionId":"g1","update":{"sessionUpdate":"tool_call","toolCallId":"call_2","title":"README.md","kind":"read","status":"pending","rawInput":{"path":"README.md"}}})",
         {"tool_use_start"}},
        {ext,
         R"({"sessionId":"g1","update":{"sessionUpdate":"subagent_spawned","subagentId":"sa-9","childSessionId":"cs-9","parentPromptId":"pr-1","subagentType":"general-purpose","model":"grok-code-fast-1"}})",
         {"subagent_started"}},
        {"session/update",
         R"({"sessionId":"g1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"completed","rawOutput":{"output":"# Project"}}})",
         {"tool_result"}},
        {ext,
         R"({"sessionId":"g1","update":{"sessionUpdate":"subagent_progress","childSessionId":"cs-9","toolCallCount":3,"tokensUsed":1800,"toolsUsed":["read_file","grep"]}})",
         {"tool_progress", "subagent_progress"}},
        {"session/update",
         R"({"sessionId":"g1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"in_progress","title":""}})",
         {"tool_progress", "subagent_progress"}},
        {"session/update",
         R"({"sessionId":"g1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}]}})",
         {}},
        {ext,
         R"({"sessionId":"g1","update":{"sessionUpdate":"subagent_finished","subagent_id":"sa-9","status":"completed","toolCalls":5,"tokensUsed":4200,"output":"The fixture shares a temp dir."}})",
         {"tool_result", "subagent_complete"}},
        {ext, R"({"sessionId":"g1","update":{"sessionUpdate":"subagent_heartbeat","subagent_id":"sa-9"}})", {}},
        {"session/update",
         R"({"sessionId":"g1","_meta":{"totalTokens":9100},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Fixed."}}})",
         {"usage_update", "text_delta"}},
    };
    std::vector<std::vector<Json>> outputs;
    // The outputs are kept so that the checks below can look at single events by the index of
    // their line.
    for (auto const& line : lines) {
        auto out = mapper.handle_notification_with_mode_fence(line.method, Json::parse(line.params), false);
        outputs.push_back(as_json(out));
        EXPECT_EQ(types(outputs.back()), line.types) << line.params;
    }
    ASSERT_EQ(outputs.size(), lines.size());
    EXPECT_EQ(outputs[0][0]["tool_name"], "Agent");
    // The rawInput of call_1 names no model, so the field is absent until the child reports one.
    EXPECT_FALSE(outputs[0][1].contains("model"));
    EXPECT_EQ(outputs[2][0]["tool_use_id"], "call_1");
    EXPECT_EQ(outputs[2][0]["model"], "grok-code-fast-1");
    // The list is read_file, then grep; the last entry is the one shown.
    EXPECT_EQ(outputs[4][1]["current_activity"], "Using Grep");
    EXPECT_EQ(outputs[4][1]["tool_count"], 3);
    EXPECT_EQ(outputs[4][1]["token_count"], 1800);
    // The in_progress update has an empty title, so the activity falls back to the description of
    // the call.
    EXPECT_EQ(outputs[5][1]["current_activity"], "Investigate flaky test");
    // Index 7 is the child's end. Its output becomes the content of the result, not the "ok" from
    // the agent's earlier update at index 6.
    Json const& result = outputs[7][0];
    EXPECT_EQ(result["tool_use_id"], "call_1");
    EXPECT_EQ(result["content"], "The fixture shares a temp dir.");
    EXPECT_EQ(result["is_error"], false);
    Json const& complete = outputs[7][1];
    EXPECT_EQ(complete["status"], "done");
    // The counts are those of the finish notification, 5 and 4200, not the 3 and 1800 last
    // reported as progress.
    EXPECT_EQ(complete["tool_count"], 5);
    EXPECT_EQ(complete["token_count"], 4200);
    // The finish names no model, so the one given when the child was announced must have been
    // remembered.
    EXPECT_EQ(complete["model"], "grok-code-fast-1");

    // Everything opened in the turn was closed exactly once.
    auto registry = mapper.subagents().lock();
    EXPECT_TRUE(registry->calls.empty());
    EXPECT_TRUE(registry->child_links.empty());
    EXPECT_TRUE(registry->grok_finished.empty());
    // Released before the turn is locked, so that the two locks are not held together here.
    registry.unlock();
    EXPECT_TRUE(mapper.turn().lock()->pending_tools.empty());
}

TEST_F(GrokFixture, MistypedChildNotificationsNeverFail) {
    spawn_call("call-1", "explore", "Map the code");
    struct Row {
        char const* params;
        Types types;
    };
    // The rows build on each other. The third has a number as subagent_id, so the child is linked
    // through cs-1 alone, and the next two rows find the call by it. Fields of the wrong type are
    // treated as if they were missing and do not cause the notification to be dropped.
    Row const rows[] = {
        {R"(null)", {}},
        {R"({"update":["subagent_spawned"]})", {}},
        {R"({"update":{"sessionUpdate":"subagent_spawned","subagent_id":7,"childSessionId":"cs-1","description":{},"model":5}})",
         {"subagent_started"}},
        {R"({"update":{"sessionUpdate":"subagent_progress","childSessionId":"cs-1","tools_used":[null,5,{"name":5},[]],"tool_call_count":"3","tokens_used":-4}})",
         {"tool_progress", "subagent_progress"}},
        {R"({"update":{"sessionUpdate":"subagent_finished","child_session_id":"cs-1","status":5,"output":7,"model":[],"tool_calls":1.5}})",
         {"tool_result", "subagent_complete"}},
    };
    std::vector<std::vector<Json>> outputs;
    for (auto const& row : rows) {
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, and the output is needed after it.
        MapperOutput out;
        ASSERT_NO_THROW(out = mapper.map_grok_session_notification(Json::parse(row.params))) << row.params;
        outputs.push_back(as_json(out));
        EXPECT_EQ(types(outputs.back()), row.types) << row.params;
    }
    // The numeric model is ignored in favor of the call's own.
    EXPECT_EQ(outputs[2][0]["model"], "grok-4");
    EXPECT_EQ(outputs[3][1]["current_activity"], "Map the code");
    // A count given as the string "3" is not converted, and a negative one is not used.
    EXPECT_TRUE(outputs[3][1]["tool_count"].is_null());
    EXPECT_TRUE(outputs[3][1]["token_count"].is_null());
    // Output that is not text is written out as JSON, so the number 7 becomes the string "7".
    EXPECT_EQ(outputs[4][0]["content"], "7");
    // A status that is not a string ends as an error, like an unknown word.
    EXPECT_EQ(outputs[4][0]["is_error"], true);
    EXPECT_EQ(outputs[4][1]["status"], "error");
    EXPECT_EQ(outputs[4][1]["model"], "grok-4");
    EXPECT_TRUE(outputs[4][1]["tool_count"].is_null());
}

TEST(GrokNotificationRules, StatusWordsAndIdentifiers) {
    struct Case {
        char const* status;
        char const* word;
    };
    // The comparison is exact and respects case: "success" is done but "SUCCESS" is an error. Any
    // word that is not recognized, the empty one included, falls to "error", so an unknown outcome
    // is never shown as a success.
    Case const cases[] = {{"done", "done"},          {"success", "done"},         {"complete", "done"},
                          {"completed", "done"},     {"succeeded", "done"},       {"killed", "interrupted"},
                          {"canceled", "interrupted"}, {"cancelled", "interrupted"}, {"interrupted", "interrupted"},
                          {"failed", "error"},       {"SUCCESS", "error"},        {"", "error"}};
    for (auto const& c : cases) EXPECT_EQ(normalize_grok_subagent_status(c.status), c.word) << c.status;

    // A child may give the same value for both identifiers; it is then kept once.
    EXPECT_EQ(unique_nonempty_ids(grok_child_ids(Json{{"subagent_id", "x"}, {"child_session_id", "x"}})),
              std::vector<std::string>{"x"});
    // Different values are both kept, with the sub-agent's identifier ahead of the session's.
    EXPECT_EQ(unique_nonempty_ids(grok_child_ids(Json{{"subagentId", "x"}, {"childSessionId", "y"}})),
              (std::vector<std::string>{"x", "y"}));
    // The snake_case name wins when present, even with a wrong type.
    EXPECT_TRUE(unique_nonempty_ids(grok_child_ids(Json{{"subagent_id", 5}, {"subagentId", "x"}})).empty());
}

TEST(GrokNotificationRules, OpenCodeSessionsIgnoreGrokNotifications) {
    auto state = std::make_shared<AcpSessionState>();
    // Built by hand, since the mapper of the fixture is fixed to AgentId::Grok and here the agent
    // is what has to differ.
    AcpEventMapper mapper{AgentId::OpenCode, "OpenCode", "S", state};
    Json params = {{"update", {{"sessionUpdate", "subagent_finished"}, {"subagent_id", "c"}}}};
    EXPECT_TRUE(mapper.handle_notification_with_mode_fence(kGrokSessionNotificationMethod, params, false).events.empty());
}

}  // namespace
}  // namespace ravel::agents::acp
