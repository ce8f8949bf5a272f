#include "acp_session_fixture.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "agents/acp/session_loops.h"

namespace ravel::agents::acp::session_test {
namespace {

Json prompt_step(std::string save_as, Json answer) {
    Json step{{"expect", "request"}, {"method", "session/prompt"}, {"save_as", std::move(save_as)}};
    for (auto& [k, v] : answer.items()) step[k] = v;
    return step;
}
Json chunk(std::string kind, std::string text) {
    return Json{{"update", {{"sessionUpdate", std::move(kind)}, {"content", {{"type", "text"}, {"text", std::move(text)}}}}}};
}

TEST_F(AcpSessionFixture, QueuedPromptsGoOutOneTurnAtATimeInOrder) {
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
    EXPECT_EQ(handle->state()->lock()->pending_prompts.size(), 2u);
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete", 3));
    auto prompts = received("session/prompt");
    ASSERT_EQ(prompts.size(), 3u);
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
    for (auto const& t : types)
        if (t == "text_complete" || t == "thinking_complete" || t == "turn_complete") closing.push_back(t);
    EXPECT_EQ(closing, (std::vector<std::string>{"text_complete", "thinking_complete", "turn_complete", "text_complete",
                                                 "turn_complete", "text_complete", "turn_complete"}));
    ASSERT_TRUE(test::eventually([&] { return status() == SessionStatus::Idle; }, 5s));
    EXPECT_FALSE(handle->state()->lock()->turn_in_flight);
    std::move(*handle).shutdown();
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(AcpSessionFixture, TheAnswerDecidesHowTheTurnEnds) {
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
              prompt_step("f", Json{{"error", {{"code", -32000}, {"message", "boom"}}}})});
    auto handle = start();
    ASSERT_TRUE(handle);
    for (std::size_t i = 1; i <= 6; ++i) {
        ASSERT_TRUE(handle->send_user_message("p" + std::to_string(i)));
        ASSERT_TRUE(wait_for_event(chat(), "turn_complete", i)) << i;
    }
    auto done = events_of(chat(), "turn_complete");
    ASSERT_EQ(done.size(), 6u);
    EXPECT_EQ(done[0]["stop_reason"], "max_tokens");
    EXPECT_EQ(done[1]["stop_reason"], "end_turn");  // absent
    EXPECT_EQ(done[2]["stop_reason"], "end_turn");  // not a string
    EXPECT_FALSE(done[3]["usage"].is_null());       // found at /_meta/usage
    EXPECT_TRUE(done[3]["num_turns"].is_null());
    EXPECT_TRUE(done[3]["duration_api_ms"].is_null());
    EXPECT_TRUE(done[4]["usage"].is_null());  // a null usage does not fall back
    EXPECT_EQ(done[5]["stop_reason"], "error");
    auto notices = events_of(chat(), "session_notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["message"], "OpenCode ended the turn early (reason: max_tokens).");
    auto errors = events_of(chat(), "process_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], "session/prompt failed: rpc error -32000: boom");
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, CancelDropsTheQueueAndTheAgentEndsTheTurn) {
    scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "hold"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->send_user_message("long job"));
    ASSERT_TRUE(handle->send_user_message("queued"));
    ASSERT_TRUE(test::eventually([&] { return received("session/prompt").size() == 1; }));
    auto cancel = handle->detached_cancel_turn();
    ASSERT_TRUE(cancel);
    ASSERT_TRUE((*cancel)());
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    auto done = events_of(chat(), "turn_complete").at(0);
    EXPECT_EQ(done["stop_reason"], "cancelled");
    EXPECT_EQ(done["terminal_reason"], "aborted_by_user");
    EXPECT_TRUE(events_of(chat(), "session_notice").empty());
    auto cancels = received("session/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"], (Json{{"sessionId", "ses_fake_1"}}));
    ASSERT_TRUE(test::eventually([&] { return status() == SessionStatus::Idle; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received("session/prompt").size(), 1u);  // the queued prompt is never sent
    // An idle session still gets its cancel notification.
    ASSERT_TRUE(handle->cancel_turn());
    EXPECT_TRUE(test::eventually([&] { return received("session/cancel").size() == 2; }));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, DeadlinesRefuseToQueueAndALateDispatchClosesTheTurn) {
    scenario({Json{{"auto", {{"method", "session/prompt"}, {"mode", "hold"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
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
    auto behind = handle->send_user_message_before_deadline("behind", std::chrono::steady_clock::now() + 30s);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().message(),
              "Send failed: a deadline-bounded ACP dispatch cannot queue behind the turn already in flight");
    EXPECT_TRUE(handle->state()->lock()->pending_prompts.empty());
    EXPECT_EQ(status(), SessionStatus::Connected);
    std::move(*handle).shutdown();
}

/// A permission handler that records what reaches it and allows once.
struct RecordingPermissions final : AcpPermissionHandler {
    AcpClient client;
    std::mutex mutex;
    std::vector<RpcId> seen;
    int cancels = 0;
    explicit RecordingPermissions(AcpClient c) : client(std::move(c)) {}
    void handle_permission_request(RpcId id, Json) override {
        {
            std::lock_guard lock(mutex);
            seen.push_back(id);
        }
        (void)client.respond(id, Json{{"outcome", {{"outcome", "selected"}, {"optionId", "opt-allow_once"}}}});
    }
    void cancel_all_pending() override {
        std::lock_guard lock(mutex);
        ++cancels;
    }
    AgentResult<bool> respond_to_approval(std::string const&, bool, std::optional<Json>) override { return true; }
};

TEST_F(AcpSessionFixture, AgentRequestsAreAnsweredAndBadLinesSkipped) {
    env.set("ZQ_OPENCODE_WIRE_LOG", "1");
    scenario({Json{{"sleep_ms", 200}}, Json{{"emit_raw", ""}}, Json{{"emit_raw", "   "}}, Json{{"emit_raw", "not json at all"}},
              Json{{"request", {{"id", 8}, {"method", "fs/read_text_file"}, {"params", {{"path", "/etc/hosts"}}}}},
                   {"save_as", "fs"}},
              Json{{"permission", {{"toolCall", {{"toolCallId", "t1"}, {"title", "Bash"}}},
                                   {"options", Json::array({"allow_once", "reject_once"})}}},
                   {"id", "perm-early"}},
              Json{{"notify", {{"method", "_grok/session/notification"}, {"params", {{"kind", "x"}}}}}},
              Json{{"notify", {{"method", "session/other"}, {"params", Json::object()}}}},
              prompt_step("p", Json{{"no_reply", true}}),
              Json{{"permission", {{"toolCall", {{"toolCallId", "t2"}}}, {"options", Json::array({"allow_once"})}}},
                   {"id", 10}},
              Json{{"reply", "p"}, {"result", {{"stopReason", "end_turn"}}}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 2; }));
    auto early = answers();
    EXPECT_EQ(dump_json(early[0]),
              R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,)"
              R"x("message":"fs/read_text_file is not supported by this client (see initialize clientCapabilities)"}})x");
    EXPECT_EQ(dump_json(early[1]), R"({"jsonrpc":"2.0","id":"perm-early","result":{"outcome":{"outcome":"cancelled"}}})");

    auto permissions = std::make_shared<RecordingPermissions>(handle->connection().client());
    *handle->permissions()->lock() = permissions;
    ASSERT_TRUE(handle->send_user_message("go"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    {
        std::lock_guard lock(permissions->mutex);
        ASSERT_EQ(permissions->seen.size(), 1u);
        EXPECT_EQ(permissions->seen[0], RpcId(10));
    }
    ASSERT_TRUE(test::eventually([&] { return answers().size() >= 3; }));
    EXPECT_EQ(answers()[2]["result"]["outcome"]["optionId"], "opt-allow_once");
    // The Grok extension in an OpenCode session and other notifications emit nothing.
    for (auto const& t : types_of(chat())) EXPECT_TRUE(t == "text_complete" || t == "turn_complete" || t == "text_delta") << t;
    EXPECT_TRUE(handle->respond_to_approval("any", true, std::nullopt).value());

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
        blanks += record["dir"] == "recv" && record["line"].get<std::string>().find_first_not_of(' ') == std::string::npos;
        saw_garbage = saw_garbage || record["line"] == "not json at all";
    }
    EXPECT_GE(sends, 5u);
    EXPECT_EQ(blanks, 0u);
    EXPECT_TRUE(saw_garbage);
    std::move(*handle).shutdown();
    std::lock_guard lock(permissions->mutex);
    EXPECT_EQ(permissions->cancels, 1);  // the shutdown withdraws what is still pending
}

TEST_F(AcpSessionFixture, AnAgentThatDiesMidTurnEndsTheTurnFirst) {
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
    auto request = client.send_request_with_timeout("session/set_mode", Json::object(), 10s);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, AcpClientError::Kind::Cancelled);
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, HowTheAgentEndedIsReported) {
    struct Case {
        Json last_step;
        std::vector<std::string> types;
        Json exit_code;
        char const* error;
    };
    Case const cases[] = {
        {Json{{"exit", 0}}, {"process_exited"}, Json(0), nullptr},
        {Json{{"kill_self", "KILL"}}, {"process_error", "process_exited"}, Json(), "opencode acp exited unexpectedly (code None)"},
    };
    for (auto const& c : cases) {
        session_id = uuid_v4();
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
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // the polite wait ran out first
    EXPECT_EQ(received("session/cancel").size(), 1u);
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], "session/prompt failed: request was cancelled");
    EXPECT_FALSE(handle->is_running());
    EXPECT_EQ(ledger_records(), 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events_of(chat(), "process_exited").empty());  // the shutdown took the child: no exit events
    EXPECT_EQ(received("session/prompt").size(), 1u);
}

TEST_F(AcpSessionFixture, AHandoverSourceKeepsItsStatusAndAManagedSessionLogsNoWire) {
    env.set("ZQ_OPENCODE_WIRE_LOG", "1");
    auto l = launch();
    l.managed = true;
    auto handle = start(std::move(l));
    ASSERT_TRUE(handle);
    state->sessions.lock()->at(session_id).status = SessionStatus::HandoverSource;
    ASSERT_TRUE(handle->send_user_message("last words"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    EXPECT_EQ(events_of(chat(), "text_complete").at(0)["full_text"], "Hello from fake acp.");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(), SessionStatus::HandoverSource);
    EXPECT_FALSE(fs::exists(dir / "data" / "opencode-wire-logs"));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, StderrIsDrainedPastALineThatIsNotText) {
    // Far more than a pipe holds, after a byte that is not UTF-8: the agent's
    // writer must never block on a pipe nobody reads any more.
    fs::path const done = workspace / "drained";
    scenario({Json{{"spawn", "printf 'bad \\377\\n' >&2; head -c 400000 /dev/zero >&2; touch '" + done.string() + "'"},
                   {"keep_output", true}}});
    auto handle = start();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(test::eventually([&] { return fs::exists(done); }, 10s));
    std::move(*handle).shutdown();
}

TEST_F(AcpSessionFixture, ADroppedHandleLeavesNoAgentBehind) {
    auto handle = start();
    ASSERT_TRUE(handle);
    handle.reset();
    ASSERT_TRUE(wait_for_event(chat(), "process_exited"));
    EXPECT_EQ(events_of(chat(), "process_error").at(0)["error"], "opencode acp exited unexpectedly (code None)");
    EXPECT_TRUE(events_of(chat(), "process_exited").at(0)["exit_code"].is_null());
    EXPECT_EQ(ledger_records(), 0u);
}

}  // namespace
}  // namespace ravel::agents::acp::session_test
