/*
 * Feeds ACP notifications to the event mapper as JSON and checks the normalized events, the mode
 * results and the state left behind. What an update gives depends on its kind, on the turn being
 * gathered in the mapper and on the session state that mapper and test share. begin_turn() opens a
 * turn, updates fill it, and finish_turn() closes it with the gathered text and usage. Many tests
 * run several updates through one mapper, so their order matters. Malformed members are expected
 * to fall back to defaults, not to throw.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/acp/event_mapper.h"
#include "json/json.h"

namespace ravel::agents::acp {
namespace {

// The search goes through the list in order and matches plan anywhere in a mode's id or name,
// whatever the case, so Planner wins over a later, exact plan. The answer is the mode's id even
// when the name matched, as m2 shows.
TEST(AcpPlanMode, ThePlanModeIsTheFirstModeNamingPlan) {
    struct Case {
        char const* name;
        std::optional<Json> state;
        std::optional<std::string> id;
    };
    // An entry whose id is missing or not a string is passed over, even if its name matches. When
    // both spellings of the list are there, the snake case one decides alone.
    std::vector<Case> const cases = {
        {"no mode state", std::nullopt, std::nullopt},
        {"by id", Json::parse(R"({"availableModes":[{"id":"build"},{"id":"Planner"},{"id":"plan"}]})"), "Planner"},
        {"by name", Json::parse(R"({"availableModes":[{"id":"m2","name":"Read-only PLAN"}]})"), "m2"},
        {"snake case first",
         Json::parse(R"({"available_modes":[{"id":"a-plan"}],"availableModes":[{"id":"b-plan"}]})"), "a-plan"},
        {"a snake case member that is no list hides the camel case one",
         Json::parse(R"({"available_modes":{"id":"a-plan"},"availableModes":[{"id":"b-plan"}]})"), std::nullopt},
        {"ids must be strings", Json::parse(R"({"availableModes":[{"id":1,"name":"plan"},{"name":"plan"}]})"),
         std::nullopt},
        {"no plan", Json::parse(R"({"availableModes":[{"id":"build","name":"Build"}]})"), std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(find_plan_mode_id(c.state), c.id) << c.name;
}

// The mapper and the test hold the same session state, so a test can prepare it before an update
// and inspect it afterwards. Members are initialized in the order they are declared, so state has
// to stay above mapper, which takes it in its initializer.
struct EventMapperFixture : ::testing::Test {
    std::shared_ptr<AcpSessionState> state = std::make_shared<AcpSessionState>();
    AcpEventMapper mapper{AgentId::OpenCode, "OpenCode", "S", state};

    // _meta is put beside update, not inside it, which is where the mapper looks for token totals.
    // A null meta leaves the member out altogether.
    static Json update_params(Json update, Json meta = nullptr) {
        Json params = {{"sessionId", "agent-1"}, {"update", std::move(update)}};
        if (!meta.is_null()) params["_meta"] = std::move(meta);
        return params;
    }
    static std::vector<Json> as_json(std::vector<NormalizedEvent> const& events) {
        std::vector<Json> out;
        for (auto const& e : events) out.push_back(to_json(e));
        return out;
    }
    std::vector<Json> run(Json update, Json meta = nullptr, bool fence = false) {
        return as_json(mapper.handle_update_with_mode_fence(update_params(std::move(update), std::move(meta)), fence)
                           .events);
    }
    MapperOutput run_output(Json update, bool fence = false) {
        return mapper.handle_update_with_mode_fence(update_params(std::move(update)), fence);
    }
};

// Each event carries just its own piece, while the turn joins the pieces: Hel, lo and two empty
// texts give Hello. Missing or non-string text still gives an event, with an empty string in it.
TEST_F(EventMapperFixture, ChunksStreamAndAccumulate) {
    struct Case {
        char const* name;
        Json update;
        char const* type;
        char const* field;
        char const* value;
    };
    Case const cases[] = {
        {"message", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hel"}}}},
         "text_delta", "text", "Hel"},
        {"message again", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "lo"}}}},
         "text_delta", "text", "lo"},
        {"message without content", {{"sessionUpdate", "agent_message_chunk"}}, "text_delta", "text", ""},
        {"message with a number", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 5}}}},
         "text_delta", "text", ""},
        {"thought", {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"text", "hmm"}}}},
         "thinking_delta", "thinking", "hmm"},
    };
    for (auto const& c : cases) {
        auto events = run(c.update);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0]["type"], c.type) << c.name;
        EXPECT_EQ(events[0][c.field], c.value) << c.name;
        EXPECT_EQ(events[0]["agent_id"], "opencode") << c.name;
        EXPECT_EQ(events[0]["session_id"], "S") << c.name;
    }
    auto turn = mapper.turn().lock();
    EXPECT_EQ(turn->text, "Hello");
    EXPECT_EQ(turn->thinking, "hmm");
}

// These kinds are known but give no events. The zero count proves that they don't bring the notice
// about unknown updates any nearer.
TEST_F(EventMapperFixture, QuietKindsGiveNothing) {
    for (char const* kind : {"user_message_chunk", "session_info_update", "available_commands_update"})
        EXPECT_TRUE(run({{"sessionUpdate", kind}, {"content", {{"text", "x"}}}}).empty()) << kind;
    EXPECT_EQ(state->lock()->unknown_update_count, 0u);
}

TEST_F(EventMapperFixture, TokenTotalsAreReportedOncePerValue) {
    state->lock()->context_window = 200000;
    // This kind gives no event of its own, so whatever comes out below stems from totalTokens.
    Json const chunk = {{"sessionUpdate", "user_message_chunk"}};
    auto first = run(chunk, {{"totalTokens", 500}});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["type"], "usage_update");
    EXPECT_EQ(first[0]["usage"]["input_tokens"], 500);
    EXPECT_EQ(first[0]["usage"]["cumulative_input_tokens"], 500);
    EXPECT_EQ(first[0]["usage"]["model_context_window"], 200000);
    EXPECT_TRUE(first[0]["usage"]["output_tokens"].is_null());
    // A repeated 500 is silent and 600 is reported, because the mapper compares with the last
    // total it recorded.
    EXPECT_TRUE(run(chunk, {{"totalTokens", 500}}).empty());
    EXPECT_EQ(run(chunk, {{"totalTokens", 600}}).size(), 1u);

    // A total has to be a non-negative integer; the negative, fractional, string and null values
    // give no event and no error.
    for (Json bad : {Json(-1), Json(700.5), Json("800"), Json(nullptr)})
        EXPECT_TRUE(run(chunk, {{"totalTokens", bad}}).empty()) << bad.dump();
    // Only the params' own _meta counts, not the update's.
    EXPECT_TRUE(run({{"sessionUpdate", "user_message_chunk"}, {"_meta", {{"totalTokens", 900}}}}).empty());
}

TEST_F(EventMapperFixture, UsageUpdatesFollowTheTokenTotalAndKeepTheLastCost) {
    // One notification can give two usage events: the one from totalTokens comes first, the one
    // from the update itself second.
    auto both = run({{"sessionUpdate", "usage_update"},
                     {"used", 1200},
                     {"size", 8000},
                     {"cost", {{"amount", 0.25}, {"currency", "USD"}}}},
                    {{"totalTokens", 1100}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["usage"]["input_tokens"], 1100);
    // No window has been stored in the session here, so the first event leaves the member out
    // instead of writing zero.
    EXPECT_FALSE(both[0]["usage"].contains("model_context_window"));
    EXPECT_EQ(both[1]["usage"]["input_tokens"], 1200);
    EXPECT_EQ(both[1]["usage"]["cumulative_input_tokens"], 1200);
    EXPECT_EQ(both[1]["usage"]["model_context_window"], 8000);

    // A negative used count and a missing size both become 0, and the event is still sent.
    auto bare = run({{"sessionUpdate", "usage_update"}, {"used", -3}});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0]["usage"]["input_tokens"], 0);
    EXPECT_EQ(bare[0]["usage"]["model_context_window"], 0);

    auto turn = mapper.turn().lock();
    EXPECT_EQ(turn->cost_usd, 0.25);  // a report without cost keeps it
    // last_usage is replaced whole by the latest report, so its cost is gone, while the cost held
    // by the turn itself stays at 0.25.
    ASSERT_TRUE(turn->last_usage);
    EXPECT_EQ(turn->last_usage->used, 0u);
    EXPECT_EQ(turn->last_usage->cost_usd, std::nullopt);
}

TEST_F(EventMapperFixture, PlansBecomeNumberedTodoLists) {
    // A missing status becomes pending but an empty one is kept as it is, and content that isn't a
    // string becomes empty. activeForm repeats the content, and the priority is dropped.
    auto first = run({{"sessionUpdate", "plan"},
                      {"entries", Json::array({{{"content", "Read"}, {"priority", "high"}},
                                               {{"content", "Fix"}, {"status", "in_progress"}},
                                               {{"content", 3}, {"status", ""}}})}});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["type"], "tool_use_start");
    EXPECT_EQ(first[0]["tool_use_id"], "acp-plan-1");
    EXPECT_EQ(first[0]["tool_name"], "TodoWrite");
    Json const expected = Json::parse(R"({"todos":[
        {"content":"Read","status":"pending","activeForm":"Read"},
        {"content":"Fix","status":"in_progress","activeForm":"Fix"},
        {"content":"","status":"","activeForm":""}]})");
    EXPECT_EQ(first[0]["tool_input"], expected);
    EXPECT_EQ(first[0]["tool_input"].dump(), expected.dump());  // member order too
    EXPECT_EQ(first[1]["type"], "tool_result");
    EXPECT_EQ(first[1]["tool_use_id"], "acp-plan-1");
    EXPECT_TRUE(first[1]["content"].is_null());
    EXPECT_EQ(first[1]["is_error"], false);

    mapper.begin_turn();  // numbering survives turns
    auto second = run({{"sessionUpdate", "plan"}, {"entries", "not a list"}});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["tool_use_id"], "acp-plan-2");
    EXPECT_EQ(second[0]["tool_input"], Json::parse(R"({"todos":[]})"));
}

TEST_F(EventMapperFixture, ModeUpdatesFollowThePlanMode) {
    // The plan mode here is review, because its name contains PLAN and it stands before the mode
    // whose id is plan.
    state->lock()->mode_state = Json::parse(R"({"currentModeId":"build","availableModes":[
        {"id":"build","name":"Build"},{"id":"review","name":"PLAN first"},{"id":"plan","name":"Plan"}]})");
    struct Step {
        Json update;
        std::optional<std::string> mode_name;
    };
    // The steps build on each other. A currentModeId that is not a string, such as 7, falls back
    // to modeId, while a missing or empty id gives no mode name and changes nothing, which is why
    // review is still current after the loop.
    Step const steps[] = {
        {{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "review"}}, "plan"},
        {{{"sessionUpdate", "current_mode_update"}, {"modeId", "build"}}, "normal"},
        {{{"sessionUpdate", "current_mode_update"}, {"currentModeId", 7}, {"modeId", "review"}}, "plan"},
        {{{"sessionUpdate", "current_mode_update"}}, std::nullopt},
        {{{"sessionUpdate", "current_mode_update"}, {"currentModeId", ""}}, std::nullopt},
    };
    for (auto const& step : steps) {
        MapperOutput out = run_output(step.update);
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(out.mode_name, step.mode_name) << step.update.dump();
    }
    auto locked = state->lock();
    EXPECT_EQ(locked->session_mode, SessionMode::Plan);
    EXPECT_EQ((*locked->mode_state)["currentModeId"], "review");
    // The agent switched by itself: what was chosen before (no mode) is kept.
    EXPECT_EQ(locked->mode_before_agent_switch, std::optional<std::optional<SessionMode>>(std::in_place));
}

// No mode in this list names plan, so switching to b says nothing about permissions and AutoAccept
// stays. Once the permission mode is cleared, the same kind of update is reported as normal.
TEST_F(EventMapperFixture, OtherModesLeaveAnExplicitPermissionModeAlone) {
    {
        // The block gives the lock back before the mapper runs, as the mapper works on the same
        // state.
        auto locked = state->lock();
        locked->mode_state = Json::parse(R"({"available_modes":[{"id":"a"},{"id":"b"}]})");
        locked->session_mode = SessionMode::AutoAccept;
    }
    MapperOutput out = run_output({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "b"}});
    EXPECT_EQ(out.mode, SessionMode::AutoAccept);
    EXPECT_EQ(out.mode_name, "auto-accept");

    state->lock()->session_mode.reset();
    EXPECT_EQ(run_output({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "a"}}).mode_name, "normal");
}

// With the fence up a mode update is dropped whole: plan is neither reported nor stored, and even
// the token total of 50 in the same params is not recorded.
TEST_F(EventMapperFixture, FencedModeUpdatesChangeNothing) {
    state->lock()->mode_state = Json::parse(R"({"availableModes":[{"id":"plan"}]})");
    MapperOutput out = mapper.handle_update_with_mode_fence(
        update_params({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}, {{"totalTokens", 50}}),
        true);
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(out.mode);
    EXPECT_FALSE(out.mode_name);
    EXPECT_FALSE(state->lock()->session_mode);
    EXPECT_FALSE(mapper.turn().lock()->last_total_tokens);
    // The fence only concerns mode updates.
    EXPECT_EQ(run({{"sessionUpdate", "agent_message_chunk"}}, nullptr, true).size(), 1u);
}

// A new list replaces the old one. An object in place of the list counts as an empty one, so the
// two commands stored before are cleared.
TEST_F(EventMapperFixture, AdvertisedCommandsAreKept) {
    run({{"sessionUpdate", "available_commands_update"},
         {"availableCommands", Json::array({{{"name", "init"}}, {{"name", "review"}}})}});
    EXPECT_EQ(state->lock()->available_commands.size(), 2u);
    run({{"sessionUpdate", "available_commands_update"}, {"availableCommands", {{"name", "x"}}}});
    EXPECT_TRUE(state->lock()->available_commands.empty());
}

TEST_F(EventMapperFixture, TheSixthUnknownUpdateGivesOneNotice) {
    // A kind counts as unknown if it is missing, empty, not a string or merely spelled
    // differently: Plan is not plan.
    std::vector<Json> const unknown = {
        {{"sessionUpdate", "future_kind"}}, {{"sessionUpdate", 3}}, {{"content", "no kind"}},
        {{"sessionUpdate", ""}},            {{"sessionUpdate", "Plan"}}, {{"sessionUpdate", "another"}},
        {{"sessionUpdate", "seventh"}},
    };
    // Index 5 is the sixth unknown update. The seventh is silent again, so the notice comes once
    // though the count goes on: seven from the list and one without an update make 8.
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        auto events = run(unknown[i]);
        if (i == 5) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]["type"], "session_notice");
            EXPECT_EQ(events[0]["message"],
                      "OpenCode sent several updates this app version doesn't understand yet. The session keeps "
                      "working; some activity may not be shown.");
        } else {
            EXPECT_TRUE(events.empty()) << i;
        }
    }
    // A params object without "update" counts too.
    mapper.handle_update_with_mode_fence(Json::object(), false);
    EXPECT_EQ(state->lock()->unknown_update_count, 8u);
}

// The mapper of this fixture belongs to OpenCode, so Grok's own notification method is ignored,
// just like session/cancelled; session/update is handled.
TEST_F(EventMapperFixture, NotificationMethodsAreRoutedByAgent) {
    Json const spawned = {{"update", {{"sessionUpdate", "subagent_spawned"}, {"subagent_id", "c1"}}}};
    EXPECT_TRUE(mapper.handle_notification_with_mode_fence(kGrokSessionNotificationMethod, spawned, false)
                    .events.empty());
    EXPECT_TRUE(mapper.handle_notification_with_mode_fence("session/cancelled", spawned, false).events.empty());
    auto out = mapper.handle_notification_with_mode_fence(
        "session/update", update_params({{"sessionUpdate", "agent_message_chunk"}}), false);
    EXPECT_EQ(out.events.size(), 1u);
}

TEST_F(EventMapperFixture, MistypedMembersNeverFailTheMapping) {
    // Every kind with members of the wrong JSON type: each falls back to its
    // default instead of failing the notification.
    struct Row {
        char const* params;
        std::vector<std::string> types;
    };
    // The rows share one mapper and the checks below pick outputs by index, so a new row belongs
    // at the end. They also build on each other: the call s is started with a subagent_type, so
    // its later updates give a subagent event beside the tool event, whereas the id written as a
    // list doesn't match it.
    Row const rows[] = {
        {R"(null)", {}},
        {R"([1,2])", {}},
        {R"({"update":[{"sessionUpdate":"agent_message_chunk"}]})", {}},
        {R"({"_meta":"x","update":{"sessionUpdate":"agent_message_chunk","content":"plain"}})", {"text_delta"}},
        {R"({"_meta":{"totalTokens":true},"update":{"sessionUpdate":"agent_thought_chunk","content":["a"]}})",
         {"thinking_delta"}},
        {R"({"_meta":{"totalTokens":18446744073709551615},"update":{"sessionUpdate":"user_message_chunk"}})",
         {"usage_update"}},
        {R"({"update":{"sessionUpdate":"tool_call","toolCallId":5,"title":["x"],"kind":3,"rawInput":"str","locations":"x"}})",
         {"tool_use_start"}},
        {R"({"_meta":{"promptId":{}},"update":{"sessionUpdate":"tool_call","toolCallId":"s","rawInput":{"subagent_type":"x","description":null,"background":"yes"}}})",
         {"tool_use_start", "subagent_started"}},
        {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":["s"],"status":{},"content":{"type":"diff"},"rawOutput":"x"}})",
         {"tool_progress"}},
        {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"s","status":"in_progress","title":7}})",
         {"tool_progress", "subagent_progress"}},
        {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"s","status":"completed","rawOutput":{"metadata":[]}}})",
         {"tool_result", "subagent_complete"}},
        {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"o","status":"completed","content":[1,"x",{"type":"diff"},{"type":"content","content":"x"}],"rawOutput":[]}})",
         {"tool_result"}},
        {R"({"update":{"sessionUpdate":"plan","entries":[1,"x",null,{"content":["c"],"status":2}]}})",
         {"tool_use_start", "tool_result"}},
        {R"({"update":{"sessionUpdate":"usage_update","used":1.5,"size":"x","cost":"free"}})", {"usage_update"}},
        {R"({"update":{"sessionUpdate":"usage_update","cost":{"amount":{"value":1},"currency":"usd"}}})",
         {"usage_update"}},
        {R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":{},"modeId":[]}})", {}},
        {R"({"update":{"sessionUpdate":"available_commands_update","availableCommands":"x"}})", {}},
    };
    // The stored mode state is of the wrong type as well. It must neither make a row throw nor be
    // overwritten, which the last check confirms.
    state->lock()->mode_state = Json("not an object");
    std::vector<std::vector<Json>> outputs;
    for (auto const& row : rows) {
        MapperOutput out;
        ASSERT_NO_THROW(out = mapper.handle_update_with_mode_fence(Json::parse(row.params), false)) << row.params;
        outputs.push_back(as_json(out.events));
        std::vector<std::string> types;
        for (auto const& e : outputs.back()) types.push_back(e["type"].get<std::string>());
        EXPECT_EQ(types, row.types) << row.params;
        EXPECT_FALSE(out.mode) << row.params;
    }
    // The largest unsigned 64-bit value comes through exactly, so it must not pass through a
    // signed or floating type on the way.
    EXPECT_EQ(outputs[5][0]["usage"]["input_tokens"], 18446744073709551615ULL);
    // A numeric id is not turned into text but becomes empty, and a title that is a list gives the
    // general name Tool.
    EXPECT_EQ(outputs[6][0]["tool_use_id"], "");
    EXPECT_EQ(outputs[6][0]["tool_name"], "Tool");
    // A null description gets a stock text, and background must be a real boolean: the string yes
    // counts as false.
    EXPECT_EQ(outputs[7][1]["description"], "ACP child agent");
    EXPECT_EQ(outputs[7][0]["tool_input"]["run_in_background"], false);
    // Of the four content entries the diff alone adds to the result, and its missing fields are
    // written as null. The number, the string and the entry with plain string content are left
    // out.
    EXPECT_EQ(outputs[11][0]["content"], R"({"file_path":null,"old_string":null,"new_string":null})");
    // Every entry keeps its place in the list, even a number, a string or null; a status of 2
    // becomes pending, just like a missing one.
    EXPECT_EQ(outputs[12][0]["tool_input"]["todos"],
              Json::parse(R"([{"content":"","status":"pending","activeForm":""},
                               {"content":"","status":"pending","activeForm":""},
                               {"content":"","status":"pending","activeForm":""},
                               {"content":"","status":"pending","activeForm":""}])"));
    EXPECT_TRUE(state->lock()->available_commands.empty());
    EXPECT_EQ(state->lock()->mode_state, Json("not an object"));
}

TEST_F(EventMapperFixture, AgentLinesMapInOrder) {
    // One OpenCode turn as the agent writes it, line by line; malformed
    // members fall back to their defaults and unknown kinds give nothing.
    struct Line {
        char const* json;
        std::vector<std::string> types;
    };
    // The call c1 runs from tool_call through in_progress to completed, so its lines have to stay
    // in this order. In the line with totalTokens the usage event comes before the text. An update
    // without toolCallId still gives a progress event.
    Line const lines[] = {
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Look first."}}}})",
         {"thinking_delta"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"grep TODO","kind":"search","status":"pending","rawInput":{"pattern":"TODO"}}}})",
         {"tool_use_start"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"}}})",
         {"tool_progress"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"3 matches"}}]}}})",
         {"tool_result"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"plan","entries":[{"content":"Fix","priority":"high","status":"pending"}]}}})",
         {"tool_use_start", "tool_result"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","_meta":{"totalTokens":2048},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}}}})",
         {"usage_update", "text_delta"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"usage_update","used":"many","size":null,"cost":{"amount":"1","currency":"usd"}}}})",
         {"usage_update"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"tool_call_update","status":7}}})",
         {"tool_progress"}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"brand_new_kind","x":1}}})",
         {}},
        {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":"not an object"}})", {}},
        {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"a"}})", {}},
    };
    for (auto const& line : lines) {
        // Unlike the tests that hand over params alone, this one takes the method from the message
        // too, so the last line is ignored because of its method.
        Json message = Json::parse(line.json);
        auto out = mapper.handle_notification_with_mode_fence(message["method"].get<std::string>(), message["params"],
                                                              false);
        std::vector<std::string> types;
        for (auto const& e : out.events) types.push_back(std::string(event_kind_tag(e.kind())));
        EXPECT_EQ(types, line.types) << line.json;
    }
    auto turn = mapper.turn().lock();
    EXPECT_EQ(turn->text, "Done.");
    EXPECT_EQ(turn->thinking, "Look first.");
    // Completing c1 took it out of the pending tools, and neither the plan nor the update without
    // an id left anything there.
    EXPECT_TRUE(turn->pending_tools.empty());
    // The amount was the string 1, which is not read as a number, so no cost is known.
    EXPECT_FALSE(turn->cost_usd);
    // The two are brand_new_kind and the update that is not an object; session/cancel is turned
    // away by its method and isn't counted.
    EXPECT_EQ(state->lock()->unknown_update_count, 2u);
}

// ---- turn completion -------------------------------------------------------

struct FinishTurnFixture : EventMapperFixture {
    std::vector<Json> finish(TurnOutcome const& outcome) { return as_json(mapper.finish_turn(outcome)); }
    static std::vector<std::string> types(std::vector<Json> const& events) {
        std::vector<std::string> out;
        for (auto const& e : events) out.push_back(e["type"].get<std::string>());
        return out;
    }
};

TEST_F(FinishTurnFixture, ClosesTheTurnOnceWithTextAndCost) {
    // Costs are reported as running totals. This 1.0 before begin_turn() becomes the starting
    // point, so the later 1.5 makes the turn cost 0.5.
    run({{"sessionUpdate", "usage_update"}, {"cost", {{"amount", 1.0}, {"currency", "usd"}}}});
    mapper.begin_turn();
    run({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "Hi"}}}});
    run({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"text", "think"}}}});
    run({{"sessionUpdate", "usage_update"}, {"used", 10}, {"size", 4096}, {"cost", {{"amount", 1.5}, {"currency", "usd"}}}});
    // The figures handed over at the end win over those of the last usage_update: input_tokens is
    // 7 here, not 10.
    auto events = finish(TurnOutcome::completed("end_turn", Json{{"inputTokens", 7}, {"numTurns", 2}}));
    EXPECT_EQ(types(events), (std::vector<std::string>{"text_complete", "thinking_complete", "turn_complete"}));
    EXPECT_EQ(events[0]["full_text"], "Hi");
    EXPECT_EQ(events[1]["full_thinking"], "think");
    Json const& done = events[2];
    EXPECT_EQ(done["stop_reason"], "end_turn");
    EXPECT_FALSE(done.contains("terminal_reason"));
    EXPECT_DOUBLE_EQ(done["cost_usd"].get<double>(), 0.5);
    EXPECT_EQ(done["usage"]["input_tokens"], 7);
    EXPECT_EQ(done["num_turns"], 2);
    EXPECT_EQ(done["context_window"], 4096);  // the last reported size wins here
    EXPECT_FALSE(done["usage"].contains("model_context_window"));  // but not in the usage
    EXPECT_TRUE(done["duration_ms"].is_number_unsigned());
    EXPECT_TRUE(done["max_output_tokens"].is_null());

    EXPECT_TRUE(finish(TurnOutcome::completed("end_turn")).empty());  // exactly once
    // A new turn can be closed again. The total is still 1.5, the same as when this turn began, so
    // it costs 0; text and thinking start empty and get no event.
    mapper.begin_turn();
    auto next = finish(TurnOutcome::completed("end_turn"));
    EXPECT_EQ(types(next), (std::vector<std::string>{"turn_complete"}));
    EXPECT_DOUBLE_EQ(next[0]["cost_usd"].get<double>(), 0.0);  // nothing spent since the turn began
}

TEST_F(FinishTurnFixture, CompletedTurnsReadTheirUsage) {
    state->lock()->context_window = 128000;
    struct Case {
        char const* name;
        std::string stop_reason;
        std::optional<Json> usage;
        std::vector<std::string> types;
        Json expected;  // members of turn_complete to compare
    };
    // 25000000000 ticks are 2.5, so one unit of cost is 10000000000 ticks. A turn count has to fit
    // 32 bits: 4294967295 is kept and 4294967296 becomes null, as does a negative duration. A stop
    // reason of max_tokens adds a notice before the end, but cancelled doesn't.
    std::vector<Case> const cases = {
        {"cancelled", "cancelled", std::nullopt, {"turn_complete"},
         {{"terminal_reason", "aborted_by_user"}, {"usage", nullptr}, {"cost_usd", nullptr},
          {"context_window", 128000}}},
        {"ended early", "max_tokens", std::nullopt, {"session_notice", "turn_complete"},
         {{"stop_reason", "max_tokens"}}},
        {"ticks and bounds", "end_turn",
         Json{{"costUsdTicks", 25000000000LL}, {"numTurns", 4294967296LL}, {"apiDurationMs", -1}},
         {"turn_complete"},
         {{"cost_usd", 2.5}, {"num_turns", nullptr}, {"duration_api_ms", nullptr}}},
        {"null usage", "end_turn", Json(nullptr), {"turn_complete"}, {{"usage", nullptr}, {"cost_usd", nullptr}}},
        {"api duration", "end_turn", Json{{"apiDurationMs", 900}, {"numTurns", 4294967295LL}}, {"turn_complete"},
         {{"duration_api_ms", 900}, {"num_turns", 4294967295LL}}},
    };
    for (auto const& c : cases) {
        // Without it the second case would give nothing, since a turn can be finished just once.
        mapper.begin_turn();
        auto events = finish(TurnOutcome::completed(c.stop_reason, c.usage));
        ASSERT_EQ(types(events), c.types) << c.name;
        Json const& done = events.back();
        // Just the listed members are compared. An expected null means that the member is written
        // with a null value: where no cost was reported, cost_usd is null and not 0.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(done[it.key()], it.value()) << c.name << ": " << it.key();
        if (c.types.size() == 2) {
            EXPECT_EQ(events[0]["message"], "OpenCode ended the turn early (reason: max_tokens).");
        }
        if (c.usage && c.usage->is_object()) {
            // The usage carries the session's advertised window.
            EXPECT_EQ(done["usage"]["model_context_window"], 128000) << c.name;
            EXPECT_TRUE(done["usage"]["input_tokens"].is_null()) << c.name;
        }
    }
}

TEST_F(FinishTurnFixture, FailedTurnsReportTheErrorAndAnExhaustedQuota) {
    mapper.begin_turn();
    // The text received before the failure is not lost: it is closed with text_complete before the
    // error is reported.
    run({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", "partial"}}}});
    auto plain = finish(TurnOutcome::failed("session/prompt failed: rpc error -32000: boom"));
    EXPECT_EQ(types(plain), (std::vector<std::string>{"text_complete", "process_error", "turn_complete"}));
    EXPECT_EQ(plain[1]["error"], "session/prompt failed: rpc error -32000: boom");
    EXPECT_EQ(plain[2]["stop_reason"], "error");
    EXPECT_TRUE(plain[2]["cost_usd"].is_null());

    // The same kind of failure adds quota_exhausted when its message contains insufficient_quota,
    // placed between the error and the end. The turn still closes with turn_complete.
    mapper.begin_turn();
    auto quota = finish(TurnOutcome::failed("session/prompt failed: rpc error -32000: insufficient_quota"));
    EXPECT_EQ(types(quota), (std::vector<std::string>{"process_error", "quota_exhausted", "turn_complete"}));
    EXPECT_EQ(quota[1]["reason"], "usage_limit");
    EXPECT_EQ(quota[1]["source"], "acp_rpc_error");
    EXPECT_EQ(quota[1]["message"], "session/prompt failed: rpc error -32000: insufficient_quota");
    EXPECT_EQ(quota[1]["during_turn"], true);
    EXPECT_EQ(quota[1]["agent_id"], "opencode");
}

}  // namespace
}  // namespace ravel::agents::acp
