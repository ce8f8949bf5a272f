/*
 * Checks how single notifications turn into events, and which thread each may come from. The
 * fixture calls one Translator directly and shares its ThreadState, so a test can prepare that
 * state or read it after a call. The filter tests go through TwoWayTranslator instead and also
 * switch its child_file_changes flag. Steps within a test build on each other: once a thread has
 * been claimed, the same notification may be dropped that would have passed before.
 */
#include <gtest/gtest.h>

#include "agents/codex/translation.h"
#include "agents/codex/translation_harness.h"

namespace ravel::agents::codex {
namespace {

struct TranslatorFixture : ::testing::Test {
    // Must stay above translator: members are initialized in declaration order, and the translator
    // is built from this pointer. Both hold the same state, so changes on either side are seen by
    // the other.
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    Translator translator{"S", state};

    // Events are turned into Json so that the tests check the field names and nulls that are
    // written out.
    std::vector<Json> run(std::string const& method, Json params) {
        std::vector<Json> out;
        for (auto const& e : translator.on_notification(method, params)) out.push_back(to_json(e));
        return out;
    }
};

TEST_F(TranslatorFixture, ClaimsTheFirstThreadAndFiltersOthers) {
    // The thread id is accepted inside a thread object, as here, or directly in the params, as in
    // the calls below.
    auto first = run("thread/started", {{"thread", {{"id", "t1"}}}});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["type"], "cli_session_id");
    EXPECT_EQ(first[0]["cli_session_id"], "t1");
    EXPECT_TRUE(run("thread/started", {{"id", "t2"}}).empty());
    // Starting the claimed thread again is not filtered; it reports the session id once more.
    EXPECT_EQ(run("thread/started", {{"id", "t1"}}).size(), 1u);

    // Once t1 is claimed, a turn's end must name it: another id or no id at all is dropped. Text
    // deltas are less strict and are let through when they carry no threadId.
    EXPECT_TRUE(run("turn/completed", {{"threadId", "t2"}, {"turn", {{"status", "completed"}}}}).empty());
    EXPECT_TRUE(run("turn/completed", {{"turn", {{"status", "completed"}}}}).empty());  // not owned
    EXPECT_EQ(run("turn/completed", {{"threadId", "t1"}, {"turn", {{"status", "completed"}}}}).size(), 1u);
    EXPECT_EQ(run("item/agentMessage/delta", {{"delta", "hi"}}).size(), 1u);  // no threadId passes the root filter
}

TEST_F(TranslatorFixture, TurnsSetAndClearTheCurrentTurn) {
    run("turn/started", {{"turn", {{"id", "u1"}}}});
    EXPECT_EQ(state->current_turn(), "u1");
    // There is no turn object, so status, duration and usage are read from the params themselves.
    // No thread was claimed either, which is why the missing threadId does no harm here.
    auto done = run("turn/completed",
                    {{"status", "failed"}, {"durationMs", 12}, {"usage", {{"inputTokens", "x"}, {"input_tokens", 12},
                                                                           {"output_tokens", 3}}}});
    EXPECT_FALSE(state->current_turn());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["stop_reason"], "failed");
    EXPECT_EQ(done[0]["terminal_reason"], "turn_failed");
    EXPECT_EQ(done[0]["duration_ms"], 12);
    // inputTokens is present and wins over input_tokens even though "x" is no number, so the
    // result is null and not 12.
    EXPECT_TRUE(done[0]["usage"]["input_tokens"].is_null());
    EXPECT_EQ(done[0]["usage"]["output_tokens"], 3);
    auto interrupted = run("turn/completed", {{"turn", {{"status", "interrupted"}}}});
    EXPECT_EQ(interrupted[0]["terminal_reason"], "aborted_streaming");
}

TEST_F(TranslatorFixture, DeltasBecomeTextThinkingAndProgress) {
    EXPECT_TRUE(run("item/agentMessage/delta", {{"itemId", "m"}, {"delta", ""}}).empty());
    auto text = run("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "Hel"}});
    run("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "lo"}});
    EXPECT_EQ(text[0]["type"], "text_delta");
    // Each delta is sent on as its own event and also added to the buffer of its item: "Hel" and
    // "lo" make "Hello".
    EXPECT_EQ(state->item_buffer("m")->text, "Hello");
    // A summary part without text gives no event, just like the empty delta above.
    EXPECT_TRUE(run("item/reasoning/summaryPartAdded", {{"itemId", "r"}}).empty());
    // With no "delta" in the params, "text" is used in its place.
    EXPECT_EQ(run("item/reasoning/textDelta", {{"text", "think"}})[0]["thinking"], "think");
    auto progress = run("item/commandExecution/outputDelta", {{"itemId", "c"}, {"chunk", "out"}});
    EXPECT_EQ(progress[0]["type"], "tool_progress");
    EXPECT_EQ(progress[0]["tool_name"], "Bash");
    EXPECT_EQ(progress[0]["content_delta"], "out");
    // A command's output notice yields an event even with empty params: the elapsed time becomes
    // 0.0, and content_delta is left out altogether, not set to null.
    auto bare = run("item/commandExecution/outputDelta", Json::object());
    EXPECT_FALSE(bare[0].contains("content_delta"));
    EXPECT_EQ(bare[0]["elapsed_seconds"], 0.0);
    EXPECT_TRUE(run("thread/closed", Json::object()).empty());
    EXPECT_TRUE(run("something/else", Json::object()).empty());
}

TEST_F(TranslatorFixture, ChildThreadsReportTheirLife) {
    run("thread/started", {{"id", "root"}});
    // Registered directly in the shared state, so this test needs no spawn or activity item.
    state->register_child_agent("c1", "team/lead:reviewer");
    // The root thread going idle is not the end of a child and reports nothing.
    EXPECT_TRUE(run("thread/status/changed", {{"threadId", "root"}, {"status", {{"type", "idle"}}}}).empty());
    auto done = run("thread/status/changed", {{"threadId", "c1"}, {"status", {{"type", "idle"}}}});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], "done");
    // A second idle is silent because the child is already marked as ended; the active status
    // after it lifts that mark, so the child is announced again before its progress.
    EXPECT_TRUE(run("thread/status/changed", {{"threadId", "c1"}, {"status", {{"type", "idle"}}}}).empty());
    auto again = run("thread/status/changed", {{"threadId", "c1"}, {"status", {{"type", "active"}}}});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["type"], "subagent_started");
    EXPECT_EQ(again[0]["subagent_type"], "reviewer");
    EXPECT_EQ(again[1]["current_activity"], "Working");
    // The status must be an object with a type; the bare string "idle" is ignored.
    EXPECT_TRUE(run("thread/status/changed", {{"threadId", "c1"}, {"status", "idle"}}).empty());
}

TEST_F(TranslatorFixture, NoticesOfHooksMcpAndSettings) {
    auto hook = run("hook/completed", Json::object());
    EXPECT_EQ(hook[0]["kind"], "completed");
    EXPECT_EQ(hook[0]["run_id"], "");
    // A server that is ready is not worth a notice; a failed one is, with "?" for the missing
    // name.
    EXPECT_TRUE(run("mcpServer/startupStatus/updated", {{"status", "ready"}}).empty());
    auto failed = run("mcpServer/startupStatus/updated", {{"status", "failed"}, {"error", "boom"}});
    EXPECT_EQ(failed[0]["name"], "?");
    // The mode is compared exactly: "plan" switches it on, while "Plan" reads as another mode and
    // gives false.
    EXPECT_EQ(run("thread/settings/updated", {{"threadSettings", {{"collaborationMode", {{"mode", "plan"}}}}}})[0]["enabled"],
              true);
    EXPECT_EQ(run("thread/settings/updated", {{"threadSettings", {{"collaborationMode", {{"mode", "Plan"}}}}}})[0]["enabled"],
              false);
}

TEST(TranslatorThreadFilter, ChildThreadsShowOnlyAllowedFileChanges) {
    TwoWayTranslator t;
    // Before the root thread is known, any threadId passes.
    EXPECT_EQ(t.run("item/agentMessage/delta", {{"threadId", "early"}, {"delta", "x"}}).size(), 1u);
    t.run("thread/started", {{"thread", {{"id", "root"}}}});
    // The additional braces around the path object make changes an array holding one change. The
    // change has no kind, and the start event then names the tool "Edit".
    Json const change = {{"threadId", "child"},
                         {"item", {{"type", "fileChange"}, {"id", "f1"}, {"changes", {{{"path", "a.txt"}}}}}}};
    EXPECT_TRUE(t.run("item/started", change).empty());
    EXPECT_TRUE(t.run("item/completed", change).empty());
    // The flag takes effect on the next call, with the root thread still claimed. It was off
    // above, so there the same params gave nothing.
    t.child_file_changes = true;
    auto start = t.run("item/started", change);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["tool_name"], "Edit");
    EXPECT_EQ(t.run("item/completed", change).at(0)["type"], "tool_result");
    // Only file changes of a child, and only their starts and completions.
    Json const command = {{"threadId", "child"}, {"item", {{"type", "commandExecution"}, {"id", "c1"}}}};
    EXPECT_TRUE(t.run("item/started", command).empty());
    EXPECT_TRUE(t.run("turn/completed", {{"threadId", "child"}, {"turn", {{"status", "completed"}}}}).empty());
    // The item type alone is not enough: under the method "error", the child's notification stays
    // filtered even with the flag on.
    EXPECT_TRUE(t.run("error", {{"threadId", "child"}, {"item", {{"type", "fileChange"}}}}).empty());
}

TEST(TranslatorThreadFilter, TurnCompletionReadsTheTurnOrTheParams) {
    TwoWayTranslator t;
    // The values sit in the params, as there is no turn object, and their types are mixed on
    // purpose: a negative duration and a floating-point token limit must not pass for counts.
    auto done = t.run("turn/completed", {{"status", "completed"}, {"durationMs", -1}, {"durationApiMs", 5},
                                         {"costUsd", 0.25}, {"model", "gpt-5"}, {"contextWindow", 1000},
                                         {"maxOutputTokens", 2.0}});
    ASSERT_EQ(done.size(), 1u);
    // A normally completed turn leaves terminal_reason out, whereas values that are missing or
    // unusable appear as null.
    EXPECT_FALSE(done[0].contains("terminal_reason"));
    EXPECT_TRUE(done[0]["duration_ms"].is_null());
    EXPECT_EQ(done[0]["duration_api_ms"], 5);
    EXPECT_EQ(done[0]["cost_usd"], 0.25);
    EXPECT_EQ(done[0]["model_name"], "gpt-5");
    EXPECT_EQ(done[0]["context_window"], 1000);
    // 2.0 equals a whole number but is stored as floating point, so it is not taken as an integer.
    EXPECT_TRUE(done[0]["max_output_tokens"].is_null());
    EXPECT_TRUE(done[0]["usage"].is_null());
    EXPECT_TRUE(done[0]["num_turns"].is_null());
}

}  // namespace
}  // namespace ravel::agents::codex
