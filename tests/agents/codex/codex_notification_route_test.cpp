// The notifications of a live app-server on their way to the chat: deltas
// and token usage travel as tokenised lines, everything else as parsed
// params, through one worker, so the events keep the order of the lines.
#include "agents/codex/codex_session_fixture.h"

namespace ravel::agents::codex::session_test {
namespace {

// Builds an emit step for the session's own thread. The placeholder goes into the scenario as
// plain text, because no thread id exists yet when the scenario is queued. It overwrites a
// threadId the caller passed, so the delta of another thread below has to be spelled out by hand.
Json notification(std::string const& method, Json params) {
    params["threadId"] = "${thread_id}";
    return Json{{"emit", {{"method", method}, {"params", std::move(params)}}}};
}

// One turn is played as a fixed series of notifications; the chat list then shows order and
// filtering, the activity list the command's output.
TEST_F(CodexSessionFixture, ATurnsNotificationsReachTheChatInTheirOrder) {
    Json const command = {{"type", "commandExecution"}, {"id", "cmd1"}, {"command", "ls"}, {"cwd", "/w"}};
    Json const message = {{"type", "agentMessage"}, {"id", "msg1"}};
    Json finished_command = command;
    finished_command["aggregatedOutput"] = nullptr;
    finished_command["status"] = "completed";
    scenario({
        Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
        notification("turn/started", {{"turn", {{"id", "t1"}}}}),
        notification("item/reasoning/summaryTextDelta", {{"itemId", "rs1"}, {"delta", "thinking"}}),
        notification("item/started", {{"item", command}}),
        notification("item/commandExecution/outputDelta", {{"itemId", "cmd1"}, {"delta", "a.txt\n"}}),
        notification("item/commandExecution/outputDelta", {{"itemId", "cmd1"}, {"chunk", "b.txt\n"}}),
        // Completed without output of its own: the streamed output stands in.
        notification("item/completed", {{"item", finished_command}}),
        notification("item/started", {{"item", message}}),
        notification("item/agentMessage/delta", {{"itemId", "msg1"}, {"delta", "Two "}}),
        Json{{"emit",
              {{"method", "item/agentMessage/delta"},
               {"params", {{"threadId", "thr_child"}, {"itemId", "msg1"}, {"delta", "(a child's) "}}}}}},
        Json{{"emit_raw",
              R"j({"method":"item/agentMessage/delta","params":{"threadId":"${thread_id}","itemId":"msg1","delta":"files."}})j"}},
        notification("item/completed", {{"item", message}}),
        notification("thread/tokenUsage/updated",
                     {{"tokenUsage", {{"last", {{"inputTokens", 10}, {"outputTokens", 2}}}, {"modelContextWindow", 9}}}}),
        notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "completed"}}}}),
    });
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE((*handle)->send_user_message("list the files"));
    // The notification that ends the turn is the scenario's last, and line order is kept, so the
    // checks below read the earlier events without waiting.
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));

    // Start-up events share the chat channel and are dropped here, so the comparison covers the
    // turn alone.
    std::vector<std::string> chat_types;
    for (auto const& e : shell->events(chat())) {
        std::string const type = e.payload.value("type", "");
        if (type != "session_init" && type != "capabilities_discovered" && type != "codex_service_tier_changed" &&
            type != "cli_session_id")
            chat_types.push_back(type);
    }
    // The two text deltas are "Two " and "files."; the one for thr_child adds no third. The
    // command leaves no entry, as its events go to the activity channel.
    EXPECT_EQ(chat_types, (std::vector<std::string>{"thinking_delta", "text_delta", "text_delta", "text_complete",
                                                     "usage_update", "turn_complete"}));
    // The completed message carries no text, so the full text is joined from the deltas, without
    // the child's part that came between them.
    EXPECT_EQ(events_of(chat(), "text_complete").at(0)["full_text"], "Two files.");
    EXPECT_EQ(events_of(chat(), "usage_update").at(0)["usage"]["input_tokens"], 10);

    // The first output notification calls its text delta, the second chunk; both forms become
    // progress.
    auto progress = events_of(activity(), "tool_progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0]["content_delta"], "a.txt\n");
    EXPECT_EQ(progress[1]["content_delta"], "b.txt\n");
    auto results = events_of(activity(), "tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["content"], "a.txt\nb.txt\n");
    EXPECT_FALSE(codex(*handle).thread_state()->current_turn());
    std::move(**handle).shutdown();
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
