/*
 * Runs real ACP sessions against the fake agent and compares both ends: the lines the agent
 * recorded and the events the session sent to the shell. A test queues a scenario, or leaves start
 * to queue an empty one, then starts the agent and sends prompts. The script has to be queued
 * first, since the agent takes it when it starts. Events arrive while the test goes on, so a test
 * waits for an event before it reads the lists. Together the tests fix how a turn closes, whether
 * by a reply, a cancel, a dead agent or a shutdown.
 */
#include "acp_session_fixture.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "agents/acp/prompt_turn.h"
#include "agents/acp/session_loops.h"

namespace ravel::agents::acp::session_test {
namespace {

// Waits for one session/prompt and keeps the request under the save_as name. The members of answer
// are merged into the step: a result or error replies at once, while no_reply leaves the turn open
// until a later reply step gives the same name.
Json prompt_step(std::string save_as, Json answer) {
    Json step{{"expect", "request"}, {"method", "session/prompt"}, {"save_as", std::move(save_as)}};
    for (auto& [k, v] : answer.items()) step[k] = v;
    return step;
}
Json chunk(std::string kind, std::string text) {
    return Json{{"update", {{"sessionUpdate", std::move(kind)}, {"content", {{"type", "text"}, {"text", std::move(text)}}}}}};
}

TEST_F(AcpSessionFixture, QueuedPromptsGoOutOneTurnAtATimeInOrder) {
    // The pause keeps the first turn open while the other prompts are sent. Only the first prompt
    // is scripted, so the fake agent answers the second and third by itself, with text but no
    // thoughts.
    scenario({prompt_step("p1", Json{{"no_reply", true}}), Json{{"sleep_ms", 200}}, chunk("agent_message_chunk", "Hel"),
              chunk("agent_message_chunk", "lo"), chunk("agent_thought_chunk", "hmm"),
              Json{{"reply", "p1"}, {"result", {{"stopReason", "end_turn"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    auto run = agent_run();
    EXPECT_EQ(run.start["pgid"], run.start["pid"]);  // its own process group
    EXPECT_EQ(ledger_records(), 1u);                 // registered before first use

    ASSERT_TRUE(handle->send_user_message("first"));
    ASSERT_TRUE(handle->send_user_message("second"));
    ASSERT_TRUE(handle->send_user_message("third"));
    // The first prompt is in flight and not in the queue, so 2 of the 3 are pending.
    EXPECT_EQ(handle->state()->lock()->pending_prompts.size(), 2u);
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete", 3));
    auto prompts = received("session/prompt");
    ASSERT_EQ(prompts.size(), 3u);
    // Compared as text, which also fixes the order of the members and the request id.
    EXPECT_EQ(dump_json(prompts[0]),
              R"({"jsonrpc":"2.0","id":2,"method":"session/prompt",)"
              R"("params":{"sessionId":"ses_fake_1","prompt":[{"type":"text","text":"first"}]}})");
    EXPECT_EQ(prompts[1]["params"]["prompt"][0]["text"], "second");
    EXPECT_EQ(prompts[2]["params"]["prompt"][0]["text"], "third");

    auto texts = events_of(chat(), "text_complete");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0]["full_text"], "Hello");
    auto thinking = events_of(chat(), "thinking_complete");
    ASSERT_EQ(thinking.size(), 1u);
    EXPECT_EQ(thinking[0]["full_thinking"], "hmm");
    for (auto const& done : events_of(chat(), "turn_complete")) {
        EXPECT_EQ(done["stop_reason"], "end_turn");
        EXPECT_FALSE(done.contains("terminal_reason"));
    }
    // Each turn closes before the next one is sent: text, thinking, end; text, end; ...
    auto types = types_of(chat());
    std::vector<std::string> closing;
    // Deltas are left out, as the closing events alone show where one turn ends and the next
    // begins.
    for (auto const& t : types)
        if (t == "text_complete" || t == "thinking_complete" || t == "turn_complete") closing.push_back(t);
    EXPECT_EQ(closing, (std::vector<std::string>{"text_complete", "thinking_complete", "turn_complete", "text_complete",
                                                 "turn_complete", "text_complete", "turn_complete"}));
    ASSERT_TRUE(test::eventually([&] { return status() == SessionStatus::Idle; }, 5s));
    EXPECT_FALSE(handle->state()->lock()->turn_in_flight);
    // Called on an rvalue because it uses up the session, so it comes after the last use of the
    // handle; the ledger record must go with it.
    std::move(*handle).shutdown();
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(AcpSessionFixture, ACapturedTurnReachesTheChannelsInTheAgentsOrder) {
    struct Case {
        AgentId agent;
        char const* fixture;
        std::vector<std::string> chat;
        std::vector<std::string> activity;
        char const* mode;  ///< the "session-mode-changed" mode, if any
        char const* text;
        Json cost_usd;        ///< of turn_complete
        Json context_window;  ///< of turn_complete
    };
    // Chat events and tool events go to different channels and are compared separately. At the end
    // of a turn the text closes before the thinking, although the thoughts came first.
    Case const cases[] = {
        {AgentId::OpenCode, "opencode_turn.jsonl",
         {"thinking_delta", "thinking_delta", "usage_update", "text_delta", "text_delta", "text_complete",
          "thinking_complete", "turn_complete"},
         {"tool_use_start", "tool_result", "tool_use_start", "tool_progress", "tool_result"},
         "plan",
         "The test expects a trailing comma to be accepted.",
         0.0421,
         200000},
        // The child-agent extension reaches a Grok session; its sub-agent
        // kinds have no ACP channel.
        {AgentId::Grok, "grok_turn.jsonl", {"usage_update", "text_delta", "text_complete", "turn_complete"},
         {"tool_use_start", "tool_progress", "tool_result"}, nullptr, "Fixed.", Json(), Json()},
    };
    for (auto const& c : cases) {
        // A new id gives each case its own channels, as the shell still holds the events of the
        // earlier case. SetUp registered only the first id, so the new one is entered in the state
        // here.
        session_id = uuid_v4();
        SessionInfo info;
        info.id = session_id;
        info.agent_id = c.agent;
        info.status = SessionStatus::Starting;
        (*state->sessions.lock())[session_id] = info;
        std::string const prefix = c.agent == AgentId::Grok ? "grok" : "opencode";
        // The reply step follows the replay, so the turn cannot end before the captured lines are
        // out.
        scenario({prompt_step("p", Json{{"no_reply", true}}),
                  Json{{"replay", (test::source_root() / "tests/agents/acp/fixtures" / c.fixture).string()}},
                  Json{{"reply", "p"}, {"result", {{"stopReason", "end_turn"}}}}});
        auto handle = start(launch(c.agent));
        ASSERT_TRUE(handle) << c.fixture;
        // The session is in build with plan on offer, so the captured switch to plan is a real
        // change and is announced once.
        handle->state()->lock()->mode_state =
            Json{{"availableModes", Json::array({Json{{"id", "build"}}, Json{{"id", "plan"}}})}, {"currentModeId", "build"}};
        ASSERT_TRUE(handle->send_user_message("fix the test"));
        ASSERT_TRUE(wait_for_event(chat(prefix), "turn_complete")) << c.fixture;
        EXPECT_EQ(types_of(chat(prefix)), c.chat) << c.fixture;
        EXPECT_EQ(types_of(prefix + "-activity-" + session_id), c.activity) << c.fixture;
        EXPECT_EQ(events_of(chat(prefix), "text_complete").at(0)["full_text"], c.text) << c.fixture;
        Json const done = events_of(chat(prefix), "turn_complete").at(0);
        EXPECT_EQ(done["cost_usd"], c.cost_usd) << c.fixture;
        EXPECT_EQ(done["context_window"], c.context_window) << c.fixture;
        std::vector<test::FakeShell::Event> modes;
        // This channel has no session id in its name, so the events of the other case are filtered
        // out by their payload.
        for (auto const& e : shell->events("session-mode-changed"))
            if (e.payload["sessionId"] == session_id) modes.push_back(e);
        if (c.mode) {
            ASSERT_EQ(modes.size(), 1u) << c.fixture;
            EXPECT_EQ(modes[0].payload["mode"], c.mode);
            EXPECT_EQ(state->session_modes.lock()->at(session_id), SessionMode::Plan);
        } else {
            EXPECT_TRUE(modes.empty()) << c.fixture;
        }
        std::move(*handle).shutdown();
    }
}

TEST_F(AcpSessionFixture, TheAnswerDecidesHowTheTurnEnds) {
    // One scripted answer for each of the seven prompts, in the order they are sent: an early
    // stop, a missing reason, a reason of the wrong type, usage under _meta, a null usage next to
    // one under _meta, and two errors.
    scenario({prompt_step("a", Json{{"result", {{"stopReason", "max_tokens"}}}}),
              prompt_step("b", Json{{"result", Json::object()}}),
              prompt_step("c", Json{{"result", {{"stopReason", 5}}}}),
              prompt_step("d", Json{{"result",
                                     {{"stopReason", "end_turn"},
                                      {"_meta", {{"usage", {{"inputTokens", 10},
                                                            {"outputTokens", 2},
                                                            {"numTurns", 4294967296},
                                                            {"apiDurationMs", -1}}}}}}}}),
              prompt_step("e", Json{{"result", {{"stopReason", "end_turn"}, {"usage", nullptr},
                                                {"_meta", {{"usage", {{"inputTokens", 1}}}}}}}}),
              prompt_step("f", Json{{"error", {{"code", -32000}, {"message", "boom"}}}}),
              prompt_step("g", Json{{"error", {{"code", 429}, {"message", "insufficient_quota: add credits"}}}})});
    auto handle = start();
    ASSERT_TRUE(handle);
    for (std::size_t i = 1; i <= 7; ++i) {
        ASSERT_TRUE(handle->send_user_message("p" + std::to_string(i)));
        // Waiting for i completed turns keeps each prompt with its own answer, so done[0] belongs
        // to step "a" and done[6] to step "g".
        ASSERT_TRUE(wait_for_event(chat(), "turn_complete", i)) << i;
    }
    auto done = events_of(chat(), "turn_complete");
    ASSERT_EQ(done.size(), 7u);
    EXPECT_EQ(done[0]["stop_reason"], "max_tokens");
    EXPECT_EQ(done[1]["stop_reason"], "end_turn");  // absent
    EXPECT_EQ(done[2]["stop_reason"], "end_turn");  // not a string
    EXPECT_FALSE(done[3]["usage"].is_null());       // found at /_meta/usage
    // numTurns is 4294967296, one more than an unsigned 32-bit number can hold, and apiDurationMs
    // is -1. Both are reported as null instead of being wrapped into a wrong count.
    EXPECT_TRUE(done[3]["num_turns"].is_null());
    EXPECT_TRUE(done[3]["duration_api_ms"].is_null());
    EXPECT_TRUE(done[4]["usage"].is_null());  // a null usage does not fall back
    EXPECT_EQ(done[5]["stop_reason"], "error");
    auto notices = events_of(chat(), "session_notice");
    // Of these answers only max_tokens counts as an early end; missing and malformed reasons are
    // treated as end_turn, and errors have their own event.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["message"], "OpenCode ended the turn early (reason: max_tokens).");
    auto errors = events_of(chat(), "process_error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["error"], "session/prompt failed: rpc error -32000: boom");
    // An exhausted quota is told on the chat channel between the error and the end.
    auto types = types_of(chat());
    // The last three events belong to step "g", since the quota error answers the last prompt.
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
              (std::vector<std::string>{"process_error", "quota_exhausted", "turn_complete"}));
    // Step "f" also failed, but its plain "boom" does not count as a quota error.
    auto quota = events_of(chat(), "quota_exhausted").at(0);
    EXPECT_EQ(quota["source"], "acp_rpc_error");
    EXPECT_EQ(quota["message"], "session/prompt failed: rpc error 429: insufficient_quota: add credits");
    std::move(*handle).shutdown();
}

// The scripted answers above hold only if the fake agent keeps a prompt that
// arrives while it is still busy with an earlier step for the step that
// answers it, instead of answering it on its own.
TEST_F(AcpSessionFixture, TheFakeAgentKeepsAnEarlyPromptForItsScriptedStep) {
    // The prompt arrives during the 300 ms pause, before its step is reached. Left to itself the
    // fake agent ends a turn with end_turn, so max_tokens shows that the scripted step replied.
    scenario({Json{{"sleep_ms", 300}}, prompt_step("a", Json{{"result", {{"stopReason", "max_tokens"}}}})});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->send_user_message("early"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "turn_complete").at(0)["stop_reason"], "max_tokens");
    EXPECT_TRUE(events_of(chat(), "text_delta").empty()) << "answered by the fake's own default";
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, CancelDropsTheQueueAndTheAgentEndsTheTurn) {
    // In hold mode the agent keeps the prompt open and ends the turn when a cancel arrives.
    scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "hold"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->send_user_message("long job"));
    ASSERT_TRUE(handle->send_user_message("queued"));
    // The cancel has to meet a prompt the agent already holds, or the agent would have no turn to
    // end.
    ASSERT_TRUE(test::eventually([&] { return received("session/prompt").size() == 1; }));
    auto cancel = handle->detached_cancel_turn();
    ASSERT_TRUE(cancel);
    ASSERT_TRUE((*cancel)());
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    auto done = events_of(chat(), "turn_complete").at(0);
    EXPECT_EQ(done["stop_reason"], "cancelled");
    EXPECT_EQ(done["terminal_reason"], "aborted_by_user");
    // A cancelled turn also ends early, but the user asked for it, so no notice is shown.
    EXPECT_TRUE(events_of(chat(), "session_notice").empty());
    auto cancels = received("session/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"], (Json{{"sessionId", "ses_fake_1"}}));
    ASSERT_TRUE(test::eventually([&] { return status() == SessionStatus::Idle; }, 5s));
    // A prompt sent by mistake could arrive a little later, so there is a pause before counting.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received("session/prompt").size(), 1u);  // the queued prompt is never sent
    // An idle session still gets its cancel notification.
    ASSERT_TRUE(handle->cancel_turn());
    EXPECT_TRUE(test::eventually([&] { return received("session/cancel").size() == 2; }));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, ACancelledTurnTheAgentNeverAnswersIsClosedAtItsBound) {
    // In never mode even a cancel gets no answer, so the session itself has to close the turn
    // after kAcpCancelAnswerWait.
    scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "never"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->send_user_message("stuck"));
    ASSERT_TRUE(handle->send_user_message("queued"));
    ASSERT_TRUE(test::eventually([&] { return received("session/prompt").size() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events_of(chat(), "turn_complete").empty()) << "no bound without a cancel";
    // Taken before the cancel is sent, so the measured time cannot come out shorter than the
    // bound.
    auto const cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(handle->cancel_turn());
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete", 1, kAcpCancelAnswerWait + 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - cancelled, kAcpCancelAnswerWait);
    EXPECT_EQ(events_of(chat(), "turn_complete").at(0)["stop_reason"], "cancelled");
    ASSERT_TRUE(test::eventually([&] { return status() == SessionStatus::Idle; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received("session/prompt").size(), 1u);  // the queued prompt is dropped
    // The next prompt starts a fresh turn.
    ASSERT_TRUE(handle->send_user_message("after"));
    EXPECT_TRUE(test::eventually([&] { return received("session/prompt").size() == 2; }));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, DeadlinesRefuseToQueueAndALateDispatchClosesTheTurn) {
    scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "hold"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    // The deadline has passed, so the prompt is not sent. The caller gets an error, and the chat
    // still gets a process_error and a turn_complete, so that the session returns to idle and does
    // not look busy.
    auto past = handle->send_user_message_before_deadline("too late", std::chrono::steady_clock::now() - 1s);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "Orchestration effect deadline elapsed before provider enqueue");
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"],
              "session/prompt was not enqueued: request was cancelled");
    EXPECT_EQ(events_of(chat(), "turn_complete").at(0)["stop_reason"], "error");
    EXPECT_EQ(status(), SessionStatus::Idle);
    EXPECT_FALSE(handle->state()->lock()->turn_in_flight);

    ASSERT_TRUE(handle->send_user_message_before_deadline("in time", std::chrono::steady_clock::now() + 30s));
    // This deadline is far off; the refusal comes from the first turn, which hold mode keeps open.
    // A queued prompt might go out only after its deadline, so it is turned away at once.
    auto behind = handle->send_user_message_before_deadline("behind", std::chrono::steady_clock::now() + 30s);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().message(),
              "Send failed: a deadline-bounded ACP dispatch cannot queue behind the turn already in flight");
    // The refused prompt is not left in the queue, and the first turn goes on undisturbed.
    EXPECT_TRUE(handle->state()->lock()->pending_prompts.empty());
    EXPECT_EQ(status(), SessionStatus::Connected);
    std::move(*handle).shutdown();
}

// Makes the agent ask for permission under the request id given, with one option for each kind. A
// chosen option comes back as "opt-" and the kind, such as opt-reject_once. With wait false the
// script goes on while the question is open, which is needed to end a turn before it is answered.
Json permission_step(int id, std::vector<std::string> kinds, bool wait = true) {
    Json call{{"toolCallId", "t" + std::to_string(id)}, {"title", "npm test"}, {"kind", "execute"},
              {"rawInput", {{"command", "npm test"}}}};
    Json step{{"permission", {{"toolCall", call}, {"options", kinds}}}, {"id", id}};
    if (!wait) step["no_wait"] = true;
    return step;
}

TEST_F(AcpSessionFixture, AgentRequestsAreAnsweredAndBadLinesSkipped) {
    env.set("ZQ_OPENCODE_WIRE_LOG", "1");
    // The blank and malformed lines come first, so each later answer also shows that the reader
    // went on after them.
    scenario({Json{{"sleep_ms", 200}}, Json{{"emit_raw", ""}}, Json{{"emit_raw", "   "}}, Json{{"emit_raw", "not json at all"}},
              Json{{"request", {{"id", 8}, {"method", "fs/read_text_file"}, {"params", {{"path", "/etc/hosts"}}}}},
                   {"save_as", "fs"}},
              Json{{"grok", {{"sessionUpdate", "subagent_spawned"}, {"subagentId", "sa-1"}, {"childSessionId", "cs-1"}}}},
              Json{{"notify", {{"method", "session/other"}, {"params", Json::object()}}}},
              // A question the user answers.
              prompt_step("p", Json{{"no_reply", true}}),
              permission_step(10, {"allow_always", "allow_once", "reject_once"}),
              Json{{"reply", "p"}, {"result", {{"stopReason", "end_turn"}}}},
              // A question still open when the turn fails: withdrawn and cancelled.
              prompt_step("q", Json{{"no_reply", true}}), permission_step(11, {"allow_once", "reject_once"}, false),
              Json{{"sleep_ms", 300}}, Json{{"reply", "q"}, {"error", {{"code", -32000}, {"message", "boom"}}}},
              // A question still open at shutdown: withdrawn too.
              prompt_step("r", Json{{"no_reply", true}}), permission_step(12, {"allow_once"}, false)});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 1; }));
    // In JSON-RPC -32601 means that the method was not found. The request is answered and not
    // ignored, so the agent is not left waiting.
    EXPECT_EQ(dump_json(answers()[0]),
              R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,)"
              R"x("message":"fs/read_text_file is not supported by this client (see initialize clientCapabilities)"}})x");

    ASSERT_TRUE(handle->send_user_message("go"));
    ASSERT_TRUE(test::eventually([&] { return shell->events("tool-approval-request").size() == 1; }));
    Json const asked = shell->events("tool-approval-request")[0].payload;
    EXPECT_EQ(asked["wexelSessionId"], session_id);
    // false declines, and the session turns that into the reject_once option the agent offered.
    EXPECT_TRUE(handle->respond_to_approval(asked["requestId"].get<std::string>(), false, std::nullopt).value());
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 2; }));
    EXPECT_EQ(dump_json(answers()[1]),
              R"({"jsonrpc":"2.0","id":10,"result":{"outcome":{"outcome":"selected","optionId":"opt-reject_once"}}})");

    ASSERT_TRUE(handle->send_user_message("again"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete", 2));
    ASSERT_EQ(shell->events("tool-approval-request").size(), 2u);
    Json const open_question = shell->events("tool-approval-request")[1].payload;
    auto dismissed = shell->events("tool-approval-dismiss");
    // Only the question left open is dismissed; the first one was settled by the user's answer.
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].payload["requestId"], open_question["requestId"]);
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 3; }));
    EXPECT_EQ(dump_json(answers()[2]), R"({"jsonrpc":"2.0","id":11,"result":{"outcome":{"outcome":"cancelled"}}})");
    EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], "session/prompt failed: rpc error -32000: boom");
    // The Grok extension in an OpenCode session and other notifications emit nothing.
    for (auto const& t : types_of(chat()))
        EXPECT_TRUE(t == "turn_complete" || t == "process_error") << t;

    // The wire log holds what was sent and every non-blank line received.
    auto logs = dir / "data" / "opencode-wire-logs";
    std::vector<fs::path> files;
    for (auto const& e : fs::directory_iterator(logs)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    std::size_t sends = 0, blanks = 0;
    bool saw_garbage = false;
    for (std::string line; std::getline(in, line);) {
        auto record = parse_json(line).value();
        sends += record["dir"] == "send";
        // A line that is empty or holds only blanks has no other character, so the search gives
        // npos and the line is counted.
        blanks += record["dir"] == "recv" && record["line"].get<std::string>().find_first_not_of(' ') == std::string::npos;
        saw_garbage = saw_garbage || record["line"] == "not json at all";
    }
    // Two opening requests, two prompts and three answers make 7 lines sent so far.
    EXPECT_GE(sends, 7u);
    EXPECT_EQ(blanks, 0u);
    EXPECT_TRUE(saw_garbage);

    ASSERT_TRUE(handle->send_user_message("one more"));
    ASSERT_TRUE(test::eventually([&] { return shell->events("tool-approval-request").size() == 3; }));
    Json const last_question = shell->events("tool-approval-request")[2].payload;
    std::move(*handle).shutdown();
    // Read without waiting: the question has to be withdrawn by the time shutdown returns.
    dismissed = shell->events("tool-approval-dismiss");
    ASSERT_EQ(dismissed.size(), 2u);
    EXPECT_EQ(dismissed[1].payload["requestId"], last_question["requestId"]);
}

TEST_F(AcpSessionFixture, AnAgentThatDiesMidTurnEndsTheTurnFirst) {
    // The agent exits with code 2 while the turn is open and part of its text is out. It writes
    // 100 lines to stderr first, more than the reported tail keeps.
    std::vector<Json> steps{prompt_step("p", Json{{"no_reply", true}}), chunk("agent_message_chunk", "partial")};
    for (int i = 0; i < 100; ++i) steps.push_back(Json{{"stderr", "line " + std::to_string(i)}});
    steps.push_back(Json{{"sleep_ms", 100}});
    steps.push_back(Json{{"exit", 2}});
    scenario(steps);
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->send_user_message("work"));
    ASSERT_TRUE(wait_for_event(chat(), "process_exited"));
    auto types = types_of(chat());
    // The partial text closes first, then the prompt fails and its turn ends, and only then is the
    // exit told, by an error and process_exited. A listener that stops at process_exited has
    // therefore seen the turn close.
    std::vector<std::string> tail(types.end() - 5, types.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"text_complete", "process_error", "turn_complete", "process_error",
                                              "process_exited"}));
    auto errors = events_of(chat(), "process_error");
    EXPECT_EQ(errors[0]["error"], "session/prompt failed: request was cancelled");
    EXPECT_EQ(errors[1]["error"], "opencode acp exited unexpectedly (code Some(2))");
    auto exited = events_of(chat(), "process_exited").at(0);
    EXPECT_EQ(exited["exit_code"], 2);
    std::string expected_tail;
    for (int i = 60; i < 100; ++i) expected_tail += (i > 60 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(exited["stderr_tail"], expected_tail);
    EXPECT_EQ(events_of(chat(), "turn_complete").at(0)["stop_reason"], "error");
    EXPECT_FALSE(handle->is_running());
    EXPECT_EQ(ledger_records(), 0u);
    // Nothing waits on a dead agent.
    auto after = handle->send_user_message("again");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Send failed: opencode acp process is not running");
    AcpClient client = handle->connection().client();
    // The error has to be Cancelled and not a timeout, which shows that the request did not wait
    // out its 10 s.
    auto request = client.send_request_with_timeout("session/set_mode", Json::object(), 10s);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, AcpClientError::Kind::Cancelled);
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, ATurnEndsWhenTheAgentGoesAlthoughItsOutputStaysOpen) {
    // A process that left the agent's group keeps the agent's output pipe
    // open: the reader never sees its end, yet the turn must not wait on.
    Json const holder_step = Json{{"spawn_setsid", "exec sleep 60"}, {"keep_output", true}};
    struct Case {
        char const* how;
        std::vector<Json> steps;
        bool shut_down;
    };
    // In the second case the agent stays alive and never answers, so the shutdown has to end the
    // turn.
    Case const cases[] = {
        {"exits mid-turn", {holder_step, prompt_step("p", Json{{"no_reply", true}}), Json{{"exit", 3}}}, false},
        {"is shut down",
         {Json{{"auto", {{"method", "session/prompt"}, {"mode", "never"}}}}, holder_step, Json{{"sleep_ms", 1}}},
         true},
    };
    for (auto const& c : cases) {
        session_id = uuid_v4();
        // The records of the earlier case are removed, otherwise agent_run could pick the old run.
        fs::remove_all(records);
        fs::create_directories(records);
        scenario(c.steps);
        auto l = launch();
        l.exit_report_delay = 500ms;  // room for the turn to close first on a busy machine
        auto handle = start(std::move(l));
        ASSERT_TRUE(handle) << c.how;
        // The spawned event carries the pid of the holder, which is needed to check on it and to
        // end it later.
        auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.event("spawned").has_value(); });
        ASSERT_TRUE(run) << c.how;
        pid_t const holder = run->event("spawned")->at("spawned").get<pid_t>();
        ASSERT_TRUE(handle->send_user_message("work"));
        ASSERT_TRUE(test::eventually([&] { return received("session/prompt").size() == 1; })) << c.how;
        if (c.shut_down) {
            // The detached call leaves the handle in place for the checks below.
            auto shutdown = handle->prepare_detached_shutdown();
            ASSERT_TRUE(shutdown);
            ASSERT_TRUE((*shutdown)()) << c.how;
        }
        EXPECT_TRUE(wait_for_event(chat(), "turn_complete", 1, 5s)) << c.how;
        EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], "session/prompt failed: request was cancelled")
            << c.how;
        // A shutdown reports no exit events, so the full tail is checked only when the agent left
        // by itself.
        if (!c.shut_down) {
            ASSERT_TRUE(wait_for_event(chat(), "process_exited")) << c.how;
            auto types = types_of(chat());
            std::vector<std::string> tail(types.end() - 4, types.end());
            EXPECT_EQ(tail, (std::vector<std::string>{"process_error", "turn_complete", "process_error", "process_exited"}))
                << c.how;
        }
        // Shows later whether some part of the session still keeps the connection alive.
        WeakAcpClient const weak = handle->connection().client().weak();
        {
            // Later requests fail at once.
            auto const asked = std::chrono::steady_clock::now();
            // This strong reference ends with the block; kept longer, it would stop the weak one
            // from expiring.
            AcpClient client = handle->connection().client();
            auto request = client.send_request_with_timeout("session/set_mode", Json::object(), 10s);
            ASSERT_FALSE(request) << c.how;
            EXPECT_EQ(request.error().kind, AcpClientError::Kind::Cancelled) << c.how;
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << c.how;
        }
        EXPECT_EQ(ledger_records(), 0u) << c.how;
        if (!c.shut_down) std::move(*handle).shutdown();
        handle.reset();
        // The reader let go too: nothing of the session waits for the holder.
        EXPECT_TRUE(test::eventually([&] { return !weak.lock(); }, 5s)) << c.how;
        EXPECT_TRUE(test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 5s)) << c.how;
        // Signal 0 only tests that the process exists. The holder is still running, so it outlived
        // the whole session and none of the waits above ended because of it. The test has to kill
        // it itself.
        EXPECT_EQ(::kill(holder, 0), 0) << c.how;
        ::kill(holder, SIGKILL);
    }
}

TEST_F(AcpSessionFixture, HowTheAgentEndedIsReported) {
    struct Case {
        Json last_step;
        std::vector<std::string> types;
        Json exit_code;
        char const* error;
    };
    // A clean exit gives no error event. A death by signal has no exit code, so the field is null
    // and the message says None.
    Case const cases[] = {
        {Json{{"exit", 0}}, {"process_exited"}, Json(0), nullptr},
        {Json{{"kill_self", "KILL"}}, {"process_error", "process_exited"}, Json(), "opencode acp exited unexpectedly (code None)"},
    };
    for (auto const& c : cases) {
        session_id = uuid_v4();
        // The pause lets start finish its two requests before the agent goes.
        scenario({Json{{"sleep_ms", 300}}, c.last_step});
        auto handle = start();
        ASSERT_TRUE(handle);
        ASSERT_TRUE(wait_for_event(chat(), "process_exited")) << dump_json(c.last_step);
        EXPECT_EQ(types_of(chat()), c.types) << dump_json(c.last_step);
        EXPECT_EQ(events_of(chat(), "process_exited").at(0)["exit_code"], c.exit_code);
        if (c.error) {
            EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], c.error);
        }
        std::move(*handle).shutdown();
    }
}

TEST_F(AcpSessionFixture, ShutdownEndsATurnTheAgentNeverAnswers) {
    scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "never"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->send_user_message("stuck"));
    ASSERT_TRUE(handle->send_user_message("never sent"));
    ASSERT_TRUE(test::eventually([&] { return received("session/prompt").size() == 1; }));
    auto shutdown = handle->prepare_detached_shutdown();
    ASSERT_TRUE(shutdown);
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*shutdown)());
    // The limit is a little below the 600 ms that launch() sets for turn_end_wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // the polite wait ran out first
    // Shutdown first asks the agent to cancel the turn, and asks only once.
    EXPECT_EQ(received("session/cancel").size(), 1u);
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], "session/prompt failed: request was cancelled");
    EXPECT_FALSE(handle->is_running());
    EXPECT_EQ(ledger_records(), 0u);
    // Longer than the 100 ms exit report delay, so a late exit event would be seen.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events_of(chat(), "process_exited").empty());  // the shutdown took the child: no exit events
    EXPECT_EQ(received("session/prompt").size(), 1u);
}

TEST_F(AcpSessionFixture, AHandoverSourceKeepsItsStatusAndAManagedSessionLogsNoWire) {
    env.set("ZQ_OPENCODE_WIRE_LOG", "1");
    // Managed by its environment: the orchestration variable alone keeps the log off.
    auto l = launch();
    // The whole current environment is copied, since the fake agent needs the variables from
    // SetUp; the one added at the end marks the session as managed.
    l.env = std::vector<std::string>{};
    for (char** e = environ; *e; ++e) l.env->emplace_back(*e);
    l.env->emplace_back("RAVELTHORN_MANAGED_ORCHESTRATION=1");
    auto handle = start(std::move(l));
    ASSERT_TRUE(handle);
    // Set before the prompt, so that both the start and the end of the turn have to leave this
    // status alone.
    state->sessions.lock()->at(session_id).status = SessionStatus::HandoverSource;
    ASSERT_TRUE(handle->send_user_message("last words"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "text_complete").at(0)["full_text"], "Hello from fake acp.");
    // Gives the end of the turn time to change the status, if it were going to.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(), SessionStatus::HandoverSource);
    EXPECT_FALSE(fs::exists(dir / "data" / "opencode-wire-logs"));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, StderrIsDrainedPastALineThatIsNotText) {
    // Far more than a pipe holds, after a byte that is not UTF-8: the agent's
    // writer must never block on a pipe nobody reads any more.
    fs::path const done = workspace / "drained";
    // The file is touched only after head has finished writing 400000 bytes, more than the 64 KiB
    // a Linux pipe holds by default. So its existence proves that stderr was still read after the
    // \377 byte.
    scenario({Json{{"spawn", "printf 'bad \\377\\n' >&2; head -c 400000 /dev/zero >&2; touch '" + done.string() + "'"},
                   {"keep_output", true}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(test::eventually([&] { return fs::exists(done); }, 10s));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, AnAgentThatCannotStartLeavesNothingBehind) {
    auto l = launch(AgentId::Grok);
    l.argv = {(dir / "no-such-grok").string(), "acp"};
    // Called directly, since start() expects success and would fail the test.
    auto handle = start_acp_session(app, std::move(l));
    ASSERT_FALSE(handle);
    EXPECT_TRUE(handle.error().message().starts_with("Spawn failed: grok acp: ")) << handle.error().message();
    EXPECT_EQ(ledger_records(), 0u);
    // The failure is told by the return value alone; the shell gets no event for a session that
    // never began.
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(AcpSessionFixture, ADroppedHandleLeavesNoAgentBehind) {
    auto handle = start();
    ASSERT_TRUE(handle);
    // Dropped without a shutdown. The agent ends without an exit code, and its end is still
    // reported although the handle is gone.
    handle.reset();
    ASSERT_TRUE(wait_for_event(chat(), "process_exited"));
    EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], "opencode acp exited unexpectedly (code None)");
    EXPECT_TRUE(events_of(chat(), "process_exited").at(0)["exit_code"].is_null());
    EXPECT_EQ(ledger_records(), 0u);
}

}  // namespace
}  // namespace ravel::agents::acp::session_test
