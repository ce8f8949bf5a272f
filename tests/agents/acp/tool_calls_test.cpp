/*
 * Feeds tool_call and tool_call_update messages to an event mapper and checks both the events it
 * returns and the records it leaves behind. The fixture's helpers build the JSON, push it through
 * the mapper and turn the resulting events back into JSON, so tests compare plain values. Two
 * shared records decide what an update yields: the turn's pending_tools with the open calls, and
 * the sub-agent registry with its calls, finished marks and next ordinal. Tests lock these to
 * inspect them or to plant a situation, such as an earlier start time. A call therefore has to be
 * sent before the updates that are meant to find it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/acp/event_mapper.h"
#include "agents/acp/tool_calls.h"
#include "json/json.h"

namespace ravel::agents::acp {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so ids, turns and registry entries never carry
// over from one test to the next.
struct ToolCallFixture : ::testing::Test {
    // Handed to each mapper that use_agent builds, so switching the agent replaces the mapper but
    // keeps this same session state object.
    std::shared_ptr<AcpSessionState> state = std::make_shared<AcpSessionState>();
    std::unique_ptr<AcpEventMapper> mapper;

    // Destroys the previous mapper, so call it before sending the calls a test relies on. An agent
    // other than Grok gets the "OpenCode" label.
    void use_agent(AgentId agent) {
        mapper = std::make_unique<AcpEventMapper>(agent, agent == AgentId::Grok ? "Grok Build" : "OpenCode", "S",
                                                  state);
    }
    // Runs before each test body, which makes OpenCode the default; a Grok test switches as its
    // first step.
    void SetUp() override { use_agent(AgentId::OpenCode); }

    // Returns the events of one update in the order the mapper produced them. The optional meta
    // goes beside "update" in the params, not inside it, and a null meta leaves the "_meta" key
    // out altogether.
    std::vector<Json> send(Json update, Json meta = nullptr) {
        Json params = {{"sessionId", "a"}, {"update", std::move(update)}};
        if (!meta.is_null()) params["_meta"] = std::move(meta);
        std::vector<Json> out;
        for (auto const& e : mapper->handle_update_with_mode_fence(params, false).events) out.push_back(to_json(e));
        return out;
    }
    // The extra fields are merged over the two fixed ones, so a test names just what matters to
    // it, and a field it leaves out is really absent from the message.
    std::vector<Json> call(std::string const& id, Json extra = Json::object()) {
        Json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", id}};
        update.update(extra);
        return send(std::move(update));
    }
    // Always sends an id and a status; a test that needs either one missing has to build the
    // message and use send() directly.
    std::vector<Json> update(std::string const& id, std::string const& status, Json extra = Json::object()) {
        Json u = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}};
        u.update(extra);
        return send(std::move(u));
    }
    // Title and kind are fixed, so whether the call counts as a sub-agent rests on raw_input
    // alone: it needs a "subagent_type" that is a non-empty string.
    std::vector<Json> subagent(std::string const& id, Json raw_input) {
        return call(id, {{"title", "Task"}, {"kind", "other"}, {"rawInput", std::move(raw_input)}});
    }
    // Keeps the order of the events, so comparing the result also checks which event comes first.
    static std::vector<std::string> types(std::vector<Json> const& events) {
        std::vector<std::string> out;
        for (auto const& e : events) out.push_back(e["type"].get<std::string>());
        return out;
    }
    // The lock is a temporary that ends with the return expression, so nothing stays locked when
    // the caller goes back to the mapper.
    bool pending(std::string const& id) { return mapper->turn().lock()->pending_tools.contains(id); }
    // Asks the sub-agent registry, which is separate from pending_tools: an open sub-agent call is
    // found in both, an ordinary call just in the latter.
    bool registered(std::string const& id) { return mapper->subagents().lock()->calls.contains(id); }
};

using Types = std::vector<std::string>;

// Follows one call through its life: the start records it as pending, an unfinished status reports
// progress under the recorded name, and "completed" gives the result and removes the record.
TEST_F(ToolCallFixture, OrdinaryCallsStartProgressAndFinish) {
    auto start = call("t1", {{"title", "src/main.cpp"}, {"kind", "read"}, {"locations", Json::array({{{"path", "x"}}})}});
    ASSERT_EQ(types(start), Types{"tool_use_start"});
    EXPECT_EQ(start[0]["tool_name"], "Read");
    // Compared as text, which also pins the key order and shows that a field missing from the
    // message, here rawInput, is written as null and not dropped.
    EXPECT_EQ(start[0]["tool_input"].dump(),
              R"({"title":"src/main.cpp","kind":"read","locations":[{"path":"x"}],"rawInput":null})");
    EXPECT_TRUE(pending("t1"));

    auto progress = update("t1", "in_progress");
    ASSERT_EQ(types(progress), Types{"tool_progress"});
    EXPECT_EQ(progress[0]["tool_name"], "Read");
    EXPECT_GE(progress[0]["elapsed_seconds"].get<double>(), 0.0);
    // An update without output leaves the key out instead of sending an empty delta.
    EXPECT_FALSE(progress[0].contains("content_delta"));

    // "cancelled" does not end an ordinary call.
    EXPECT_EQ(types(update("t1", "cancelled")), Types{"tool_progress"});
    // The record has to survive "cancelled", or the "completed" update below would no longer
    // belong to an open call.
    EXPECT_TRUE(pending("t1"));

    auto done = update("t1", "completed", {{"rawOutput", {{"output", "file text"}}}});
    ASSERT_EQ(types(done), Types{"tool_result"});
    EXPECT_EQ(done[0]["content"], "file text");
    EXPECT_EQ(done[0]["is_error"], false);
    EXPECT_FALSE(pending("t1"));

    // With neither content nor raw output the result's content is null, which keeps "no output"
    // apart from an empty text.
    call("t2", {{"kind", "execute"}});
    auto failed = update("t2", "failed");
    EXPECT_EQ(failed[0]["is_error"], true);
    EXPECT_TRUE(failed[0]["content"].is_null());
}

// The starts here carry no content, so the expected text can come from the finishing update alone.
// The status decides is_error separately from the text.
TEST_F(ToolCallFixture, ResultsCarryTheContentOfTheFinishingUpdate) {
    struct Case {
        char const* name;
        Json start;
        char const* status;
        Json finish;
        Json content;  // null: none
        bool is_error;
    };
    // A diff block turns into one JSON object and a text block into its text, joined by a line
    // break in block order. A terminal block has no text of its own, so the raw output is used; an
    // output of 404 is a number, not a string, and gives null.
    std::vector<Case> const cases = {
        {"edit with a diff and a note",
         {{"kind", "edit"}, {"title", "a.txt"}},
         "completed",
         {{"content", Json::array({{{"type", "diff"}, {"path", "a.txt"}, {"oldText", "x"}, {"newText", "y"}},
                                   {{"type", "content"}, {"content", {{"type", "text"}, {"text", "done"}}}}})}},
         "{\"file_path\":\"a.txt\",\"old_string\":\"x\",\"new_string\":\"y\"}\ndone",
         false},
        {"new file",
         {{"kind", "edit"}},
         "completed",
         {{"content", Json::array({{{"type", "diff"}, {"path", "new.txt"}, {"newText", "hi"}}})}},
         R"({"file_path":"new.txt","old_string":null,"new_string":"hi"})",
         false},
        {"terminal output falls back to the raw output",
         {{"kind", "execute"}, {"title", "make"}},
         "failed",
         {{"content", Json::array({{{"type", "terminal"}, {"terminalId", "term-1"}}})},
          {"rawOutput", {{"output", "make: *** [all] Error 2"}, {"exit", 2}}}},
         "make: *** [all] Error 2",
         true},
        {"nothing to show", {{"kind", "fetch"}}, "completed", {{"rawOutput", {{"output", 404}}}}, nullptr, false},
    };
    int n = 0;
    for (auto const& c : cases) {
        // A new id for each case (c1, c2 and so on) keeps the cases from meeting each other's
        // records.
        std::string id = "c" + std::to_string(++n);
        call(id, c.start);
        auto done = update(id, c.status, c.finish);
        ASSERT_EQ(types(done), Types{"tool_result"}) << c.name;
        EXPECT_EQ(done[0]["tool_use_id"], id);
        EXPECT_EQ(done[0]["content"], c.content) << c.name;
        EXPECT_EQ(done[0]["is_error"], c.is_error) << c.name;
    }
}

// Moves the recorded start into the past instead of sleeping, which keeps the test quick while the
// expected time stays known.
TEST_F(ToolCallFixture, ProgressCountsSecondsFromTheStart) {
    using namespace std::chrono_literals;
    // Measured on the steady clock, so a change of the system time cannot disturb it. Since time
    // only moves on from here, 2.5 seconds is a firm lower bound.
    auto const earlier = std::chrono::steady_clock::now() - 2500ms;

    call("ordinary", {{"kind", "execute"}, {"title", "sleep 3"}});
    // Has to follow call(), which creates the record; at() would throw on an id that is not there.
    mapper->turn().lock()->pending_tools.at("ordinary").started_at = earlier;
    subagent("agent", {{"subagent_type", "explore"}});
    // Only the registry's start time is moved for the sub-agent, although the call is pending as
    // well, so its elapsed time must be read from the registry.
    mapper->subagents().lock()->calls.at("agent").started_at = earlier;

    for (char const* id : {"ordinary", "agent"}) {
        double elapsed = update(id, "in_progress")[0]["elapsed_seconds"].get<double>();
        EXPECT_GE(elapsed, 2.5) << id;
        EXPECT_LT(elapsed, 60.0) << id;  // seconds, not milliseconds
    }
}

// Without a record the name comes from the update itself: a known kind first, then the title, then
// "Tool". The elapsed time is exactly 0 because no start is known.
TEST_F(ToolCallFixture, UpdatesOfUnknownCallsNameTheToolFromTheUpdate) {
    struct Case {
        Json extra;
        char const* name;
    };
    Case const cases[] = {
        {{{"kind", "edit"}, {"title", "a"}}, "Edit"},
        {{{"title", "custom"}}, "custom"},
        {Json::object(), "Tool"},
    };
    for (auto const& c : cases) {
        // The id is the same in each case on purpose. If a progress update recorded the call,
        // "Edit" from the first case would stick and the second would not be named "custom".
        auto events = update("never-started", "pending", c.extra);
        ASSERT_EQ(types(events), Types{"tool_progress"});
        EXPECT_EQ(events[0]["tool_name"], c.name);
        EXPECT_EQ(events[0]["elapsed_seconds"], 0.0);
    }
    // A missing id and status read as empty texts.
    auto bare = send({{"sessionUpdate", "tool_call_update"}});
    // An empty status is not one that ends a call, so this still counts as progress.
    ASSERT_EQ(types(bare), Types{"tool_progress"});
    EXPECT_EQ(bare[0]["tool_use_id"], "");
}

// A call of kind "think" is reported as thinking and never becomes a pending tool, so nothing is
// left open that would need a result.
TEST_F(ToolCallFixture, ThinkCallsBecomeThinking) {
    auto untitled = call("k1", {{"kind", "think"}});
    ASSERT_EQ(types(untitled), Types{"thinking_delta"});
    EXPECT_EQ(untitled[0]["thinking"], "(thinking)");
    EXPECT_EQ(call("k2", {{"kind", "think"}, {"title", "Weighing options"}})[0]["thinking"], "Weighing options");
    EXPECT_FALSE(pending("k1"));
    // The "(thinking)" placeholder goes into the turn's thinking too, and the next title follows
    // it without a separator.
    EXPECT_EQ(mapper->turn().lock()->thinking, "(thinking)Weighing options");
    // No record exists for k1, so this is an update of an unknown call; "think" maps to no tool
    // name and there is no title, which leaves "Tool".
    auto later = update("k1", "in_progress", {{"kind", "think"}});
    EXPECT_EQ(later[0]["tool_name"], "Tool");
    EXPECT_EQ(later[0]["elapsed_seconds"], 0.0);
}

// Calls the recogniser directly, without a mapper, so just the reading of the fields is tested.
TEST_F(ToolCallFixture, SubagentCallsAreRecognisedFromTheirRawInput) {
    struct Case {
        char const* name;
        Json update;
        Json meta;
        std::optional<std::string> description;  // none: no sub-agent
        // A string in rawInput wins even when it is empty; a value of another type, such as 1,
        // lets the model beside rawInput through.
        std::optional<std::string> model;
        // The mere presence of "background" hides "run_in_background": with "yes" and true the
        // answer is false, because "yes" is not a boolean.
        bool background;
        // "promptId" hides "prompt_id" in the same way, so the number 4 gives no id although "p2"
        // is there.
        std::optional<std::string> prompt_id;
    };
    // The description is the first string among rawInput's description, the title and rawInput's
    // prompt, else a fixed default. An empty description is still a string and is kept, while 5 is
    // passed over.
    std::vector<Case> const cases = {
        {"description first",
         {{"title", "T"}, {"rawInput", {{"subagent_type", "explore"}, {"description", "D"}, {"prompt", "P"}}}},
         nullptr, "D", std::nullopt, false, std::nullopt},
        {"title next", {{"title", "T"}, {"rawInput", {{"subagent_type", "x"}, {"prompt", "P"}}}}, nullptr, "T",
         std::nullopt, false, std::nullopt},
        {"prompt next", {{"rawInput", {{"subagent_type", "x"}, {"prompt", "P"}}}}, nullptr, "P", std::nullopt, false,
         std::nullopt},
        {"default", {{"rawInput", {{"subagent_type", "x"}, {"description", 5}}}}, nullptr, "ACP child agent",
         std::nullopt, false, std::nullopt},
        {"empty description kept", {{"title", "T"}, {"rawInput", {{"subagent_type", "x"}, {"description", ""}}}},
         nullptr, "", std::nullopt, false, std::nullopt},
        {"models", {{"model", "outer"}, {"rawInput", {{"subagent_type", "x"}, {"model", ""}}}}, nullptr, "ACP child agent",
         "", false, std::nullopt},
        {"outer model", {{"model", "outer"}, {"rawInput", {{"subagent_type", "x"}, {"model", 1}}}}, nullptr,
         "ACP child agent", "outer", false, std::nullopt},
        {"background wins", {{"rawInput", {{"subagent_type", "x"}, {"background", "yes"}, {"run_in_background", true}}}},
         nullptr, "ACP child agent", std::nullopt, false, std::nullopt},
        {"run in background", {{"rawInput", {{"subagent_type", "x"}, {"run_in_background", true}}}}, nullptr,
         "ACP child agent", std::nullopt, true, std::nullopt},
        {"prompt id", {{"rawInput", {{"subagent_type", "x"}}}}, {{"promptId", "p1"}, {"prompt_id", "p2"}},
         "ACP child agent", std::nullopt, false, "p1"},
        {"snake prompt id", {{"rawInput", {{"subagent_type", "x"}}}}, {{"prompt_id", "p2"}}, "ACP child agent",
         std::nullopt, false, "p2"},
        {"non-string prompt id hides the other", {{"rawInput", {{"subagent_type", "x"}}}},
         {{"promptId", 4}, {"prompt_id", "p2"}}, "ACP child agent", std::nullopt, false, std::nullopt},
        {"empty type", {{"rawInput", {{"subagent_type", ""}, {"description", "D"}}}}, nullptr, std::nullopt,
         std::nullopt, false, std::nullopt},
        {"type not a string", {{"rawInput", {{"subagent_type", 1}}}}, nullptr, std::nullopt, std::nullopt, false,
         std::nullopt},
        {"no raw input", {{"title", "T"}}, nullptr, std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (auto const& c : cases) {
        Json params = {{"update", c.update}};
        if (!c.meta.is_null()) params["_meta"] = c.meta;
        auto found = acp_subagent_call(params, c.update);
        ASSERT_EQ(found.has_value(), c.description.has_value()) << c.name;
        // The assertion above has already confirmed that this case expects no sub-agent, and there
        // is no description to dereference below.
        if (!found) continue;
        EXPECT_EQ(found->description, *c.description) << c.name;
        EXPECT_EQ(found->model, c.model) << c.name;
        EXPECT_EQ(found->background, c.background) << c.name;
        EXPECT_EQ(found->prompt_id, c.prompt_id) << c.name;
        // Recognition only reads the launch; the links to a child and the terminal mark start out
        // unset.
        EXPECT_FALSE(found->grok_subagent_id || found->child_session_id || found->acp_terminal_seen) << c.name;
    }
}

// A launch gives two events, the tool start first, so the agent's announcement follows the tool
// call it belongs to.
TEST_F(ToolCallFixture, SubagentCallsAnnounceTheAgent) {
    auto start = subagent("s1", {{"subagent_type", "explore"}, {"description", "Survey the repo"}, {"model", "m1"}});
    ASSERT_EQ(types(start), (Types{"tool_use_start", "subagent_started"}));
    EXPECT_EQ(start[0]["tool_name"], "Agent");
    // The four ordinary fields come first and three agent fields follow. run_in_background is
    // written as false even though the raw input does not mention it.
    EXPECT_EQ(start[0]["tool_input"].dump(),
              R"({"title":"Task","kind":"other","locations":null,"rawInput":{"subagent_type":"explore",)"
              R"("description":"Survey the repo","model":"m1"},"description":"Survey the repo",)"
              R"("subagent_type":"explore","run_in_background":false})");
    EXPECT_EQ(start[1]["description"], "Survey the repo");
    EXPECT_EQ(start[1]["subagent_type"], "explore");
    EXPECT_EQ(start[1]["model"], "m1");
    EXPECT_TRUE(pending("s1"));

    // An empty title does not count as an activity, so the description from the launch is shown
    // instead.
    auto progress = update("s1", "in_progress", {{"title", ""}});
    ASSERT_EQ(types(progress), (Types{"tool_progress", "subagent_progress"}));
    EXPECT_EQ(progress[0]["tool_name"], "Agent");
    EXPECT_EQ(progress[1]["current_activity"], "Survey the repo");
    // Null stands for "not known", which a count of 0 would not say.
    EXPECT_TRUE(progress[1]["tool_count"].is_null());
    EXPECT_EQ(update("s1", "in_progress", {{"title", "Reading files"}})[1]["current_activity"], "Reading files");
}

// An empty type makes the call an ordinary one even with a description present; its name is then
// the title, since "other" is no known kind.
TEST_F(ToolCallFixture, OnlyANamedSubagentTypeLaunchesAnAgent) {
    auto plain =
        call("p", {{"title", "Task"}, {"kind", "other"}, {"rawInput", {{"subagent_type", ""}, {"description", "D"}}}});
    ASSERT_EQ(types(plain), Types{"tool_use_start"});
    EXPECT_EQ(plain[0]["tool_name"], "Task");
    // Just title, kind, locations and rawInput: none of the three agent fields may be added.
    EXPECT_EQ(plain[0]["tool_input"].size(), 4u);
    EXPECT_FALSE(registered("p"));

    auto background =
        subagent("bg", {{"subagent_type", "explore"}, {"description", "Watch"}, {"run_in_background", true}});
    ASSERT_EQ(types(background), (Types{"tool_use_start", "subagent_started"}));
    EXPECT_EQ(background[0]["tool_input"]["run_in_background"], true);
    // A launch without a model leaves the key out instead of writing null.
    EXPECT_FALSE(background[1].contains("model"));
    EXPECT_TRUE(mapper->subagents().lock()->calls.at("bg").background);
}

// Here "cancelled" does end the call, unlike for an ordinary one, and it counts as an error. Each
// ending gives the tool's result first and the agent's completion second.
TEST_F(ToolCallFixture, OpenCodeSubagentsEndWithTheirStatus) {
    struct Case {
        char const* status;
        char const* word;
        bool is_error;
    };
    Case const cases[] = {{"completed", "done", false}, {"cancelled", "interrupted", true}, {"failed", "error", true}};
    for (auto const& c : cases) {
        std::string id = std::string("s-") + c.status;
        subagent(id, {{"subagent_type", "general"}, {"model", "fallback"}});
        // The model named in the raw output's metadata beats the "fallback" given at launch, and
        // provider and model are joined as "anthropic/opus".
        auto done = update(id, c.status,
                           {{"content", Json::array({{{"type", "content"}, {"content", {{"text", "summary"}}}}})},
                            {"rawOutput", {{"metadata", {{"model", {{"providerID", "anthropic"}, {"modelID", "opus"}}}}}}}});
        ASSERT_EQ(types(done), (Types{"tool_result", "subagent_complete"})) << c.status;
        EXPECT_EQ(done[0]["content"], "summary");
        EXPECT_EQ(done[0]["is_error"], c.is_error) << c.status;
        EXPECT_EQ(done[1]["status"], c.word) << c.status;
        EXPECT_EQ(done[1]["model"], "anthropic/opus");
        EXPECT_TRUE(done[1]["tool_count"].is_null());
        EXPECT_FALSE(registered(id));
        EXPECT_FALSE(pending(id));
        // Later updates of the id are ordinary ones.
        EXPECT_EQ(types(update(id, "completed")), Types{"tool_result"});
    }
    // Without metadata in the finishing update, the model from the launch is the one reported.
    subagent("s-model", {{"subagent_type", "general"}, {"model", "fallback"}});
    EXPECT_EQ(update("s-model", "completed")[1]["model"], "fallback");
}

// For Grok, "completed" on a call without a child emits nothing and is only noted, while "failed"
// and "cancelled" end it at once. Once a child session is bound, "failed" is held back too.
TEST_F(ToolCallFixture, GrokDefersTerminalUpdatesToItsChild) {
    use_agent(AgentId::Grok);
    subagent("unbound", {{"subagent_type", "general"}});
    EXPECT_TRUE(update("unbound", "completed").empty());
    {
        // The braces release this lock before the test goes back to the mapper.
        auto registry = mapper->subagents().lock();
        ASSERT_TRUE(registry->calls.contains("unbound"));
        EXPECT_TRUE(registry->calls.at("unbound").acp_terminal_seen);
    }
    EXPECT_TRUE(pending("unbound"));

    for (char const* status : {"failed", "cancelled"}) {
        std::string id = std::string("now-") + status;
        subagent(id, {{"subagent_type", "general"}});
        EXPECT_EQ(types(update(id, status)), (Types{"tool_result", "subagent_complete"})) << status;
    }

    subagent("bound", {{"subagent_type", "general"}});
    // Binds the child by hand after the launch has created the entry, so no message from a child
    // is needed here.
    mapper->subagents().lock()->calls.at("bound").child_session_id = "child-1";
    EXPECT_TRUE(update("bound", "failed").empty());
    EXPECT_TRUE(registered("bound"));

    // The Grok child finished first: the agent's terminal update is swallowed once.
    mapper->subagents().lock()->grok_finished.insert("gone");
    EXPECT_TRUE(update("gone", "completed").empty());
    EXPECT_FALSE(mapper->subagents().lock()->grok_finished.contains("gone"));
    // The mark is used up and "gone" was never started here, so the same update is now handled as
    // an ordinary one.
    EXPECT_EQ(types(update("gone", "completed")), Types{"tool_result"});
}

// The second launch takes over the entry rather than adding one: the first had ordinal 0, the
// second gets 1, and 2 comes next. It also clears the finished mark, which would otherwise swallow
// the new call's own terminal update.
TEST_F(ToolCallFixture, AReusedIdReplacesTheCallWithTheNextOrdinal) {
    subagent("dup", {{"subagent_type", "a"}, {"description", "first"}});
    mapper->subagents().lock()->grok_finished.insert("dup");
    subagent("dup", {{"subagent_type", "b"}, {"description", "second"}});
    // Held to the end of the test, so it is taken only after the last message has gone through the
    // mapper.
    auto registry = mapper->subagents().lock();
    ASSERT_EQ(registry->calls.size(), 1u);
    EXPECT_EQ(registry->calls.at("dup").description, "second");
    EXPECT_EQ(registry->calls.at("dup").ordinal, 1u);
    EXPECT_EQ(registry->next_ordinal, 2u);
    EXPECT_FALSE(registry->grok_finished.contains("dup"));
}

// An update that arrives after a new turn has begun finds no record and is treated as one of an
// unknown call, with an elapsed time of 0.
TEST_F(ToolCallFixture, TurnStartsDropOpenCalls) {
    call("open", {{"kind", "execute"}});
    mapper->begin_turn();
    EXPECT_FALSE(pending("open"));
    EXPECT_EQ(update("open", "in_progress", {{"kind", "execute"}})[0]["elapsed_seconds"], 0.0);
}

}  // namespace
}  // namespace ravel::agents::acp
