/*
 * Runs Codex sessions against the fake app-server and checks both ends: the requests the fake
 * recorded and the events the fake shell received. A test that needs a scenario queues it before
 * spawn, because the start claims it, and then drives the handle through turns, approvals,
 * interrupts, resets or resumes. Sending a message returns after turn/start was answered, so that
 * request can be read at once. Events, exits and the removal of ledger records can come later and
 * are mostly polled for.
 */
#include "agents/codex/codex_session_fixture.h"

#include <algorithm>

namespace ravel::agents::codex::session_test {
namespace {

bool has_arg(std::vector<std::string> const& argv, std::string const& a) {
    return std::find(argv.begin(), argv.end(), a) != argv.end();
}

// With no scenario queued the fake follows its defaults: it answers the handshake, names its
// thread thr_fake_1 and plays a short reply to the turn.
TEST_F(CodexSessionFixture, StartsWithTheHandshakeAndRunsATurn) {
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = server_run();
    auto argv = run.argv();
    EXPECT_TRUE(has_arg(argv, "agents.enabled=true"));
    EXPECT_TRUE(has_arg(argv, "stdio://"));
    // The app-server leads a process group of its own; checks in other tests that signal the
    // negative pid depend on this.
    EXPECT_EQ(run.start["pgid"], run.start["pid"]);

    auto init = requests("initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["id"], 0);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(dump_json(init[0]["params"]),
              R"({"clientInfo":{"name":"ravelthorn","title":"Ravelthorn","version":"1.35.0"},)"
              R"("capabilities":{"experimentalApi":true,"optOutNotificationMethods":[]}})");
    EXPECT_EQ(requests("initialized").size(), 1u);
    auto start = requests("thread/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["params"]["sandbox"], "workspace-write");
    EXPECT_EQ(start[0]["params"]["approvalPolicy"], "on-request");
    // The thread works in the workspace path, not in the project path of the config.
    EXPECT_EQ(start[0]["params"]["cwd"], workspace.string());

    EXPECT_EQ(events_of(chat(), "session_init").size(), 1u);
    auto models = events_of(chat(), "capabilities_discovered");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["models"][1]["supportedEffortLevels"], Json::array({"low", "high"}));
    EXPECT_EQ(codex(*handle).default_model(), "fake-large");
    // An unset tier is reported as null, and the turn below sends an explicit null instead of
    // leaving the key out.
    EXPECT_TRUE(events_of(chat(), "codex_service_tier_changed")[0]["service_tier"].is_null());
    // The thread id is announced by an event of its own, so the test waits for it before reading
    // the table.
    ASSERT_TRUE(wait_for_event(chat(), "cli_session_id"));
    EXPECT_EQ((*state->cli_session_ids.lock())[session_id], "thr_fake_1");

    ASSERT_TRUE((*handle)->send_user_message("hi there"));
    ASSERT_TRUE(wait_for_event(chat(), "turn_complete"));
    auto turn = requests("turn/start").at(0)["params"];
    EXPECT_EQ(dump_json(turn), R"({"threadId":"thr_fake_1","input":[{"type":"text","text":"hi there"}],)"
                               R"("sandboxPolicy":{"type":"workspaceWrite","networkAccess":false},)"
                               R"("approvalPolicy":"on-request","serviceTier":null})");
    EXPECT_EQ(events_of(chat(), "text_delta").at(0)["text"], "Hello from fake codex.");
    EXPECT_FALSE(codex(*handle).thread_state()->current_turn());
    std::move(**handle).shutdown();
}

// The handle keeps settings made between turns and applies them with the next turn/start. The two
// turns show them first under plan mode, then without it.
TEST_F(CodexSessionFixture, TurnsCarryPlanModeMultiAgentTierAndModel) {
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto& h = codex(*handle);
    ASSERT_TRUE(h.set_codex_plan_mode(true));
    // The fake answered thread/settings/update, so the app-server itself applies plan mode.
    // Without an answer this would be false and a preamble would stand in.
    EXPECT_TRUE(h.native_collaboration_mode());
    auto update = requests("thread/settings/update").at(0)["params"];
    EXPECT_EQ(update["collaborationMode"]["mode"], "plan");
    // No model was chosen, so the update names the default from the model list.
    EXPECT_EQ(update["collaborationMode"]["settings"]["model"], "fake-large");
    // No effort has been set yet; multi-agent mode is what puts "ultra" into the turn below.
    ASSERT_TRUE(h.set_codex_multi_agent(true));
    // The tier is trimmed and renamed: " fast " goes out as "priority".
    ASSERT_TRUE(h.set_codex_service_tier(std::string(" fast ")));
    // A blank model name counts as no choice, so the turn has no model key at all.
    ASSERT_TRUE(h.send_control_request(control::SetModel{"  "}));
    ASSERT_TRUE(h.set_codex_policy({CodexSandbox::DangerFullAccess, CodexApproval::Never, true}));
    ASSERT_TRUE(h.send_user_message("plan it"));
    auto turn = requests("turn/start").at(0)["params"];
    EXPECT_EQ(turn["input"][0]["text"], "plan it");  // native plan mode: no preamble
    // Plan mode overrides the sandbox: the policy just set asks for full access, yet the turn goes
    // out read-only without network. The approval policy is left alone and stays "never".
    EXPECT_EQ(turn["sandboxPolicy"], (Json{{"type", "readOnly"}, {"networkAccess", false}}));
    EXPECT_EQ(turn["approvalPolicy"], "never");
    EXPECT_EQ(turn["effort"], "ultra");
    EXPECT_EQ(turn["serviceTier"], "priority");
    EXPECT_FALSE(turn.contains("model"));

    // Without native plan mode the preamble goes first.
    ASSERT_TRUE(h.set_codex_plan_mode(false));
    ASSERT_TRUE(h.set_codex_multi_agent(false));
    // Case does not matter here: "High" goes out as "high", while the unknown "x-high" is refused.
    ASSERT_TRUE(h.set_effort("High"));
    EXPECT_FALSE(h.set_effort("x-high"));
    ASSERT_TRUE(h.send_user_message("again"));
    auto second = requests("turn/start").at(1)["params"];
    EXPECT_EQ(second["effort"], "high");
    // The policy set before the first turn was kept while plan mode covered it, and takes effect
    // now.
    EXPECT_EQ(second["sandboxPolicy"]["type"], "dangerFullAccess");
    EXPECT_EQ(events_of(chat(), "codex_plan_mode_changed").size(), 2u);
    EXPECT_EQ(events_of(chat(), "effort_changed").at(0)["effort"], "high");
    std::move(**handle).shutdown();
}

// After accepting the turn the app-server sends four requests of its own. The approval goes to the
// user; the session answers the other three itself.
TEST_F(CodexSessionFixture, ApprovalPromptsAreAnsweredOnceByTheUser) {
    scenario({Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
              Json{{"server_request", {{"id", 41}, {"method", "item/commandExecution/requestApproval"},
                                       {"params", {{"threadId", "${thread_id}"}, {"itemId", "c1"}, {"command", "ls"}}}}},
                   {"save_as", "a1"}},
              Json{{"server_request", {{"id", 42}, {"method", "bogus/method"}, {"params", Json::object()}}}},
              Json{{"server_request", {{"id", 43}, {"method", "item/tool/call"},
                                       {"params", {{"tool", "fmt"}, {"namespace", "repo"}}}}}},
              Json{{"server_request", {{"id", "44"}, {"method", "account/chatgptAuthTokens/refresh"},
                                       {"params", Json::object()}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE((*handle)->send_user_message("go"));
    ASSERT_TRUE(shell->wait_for_events("tool-approval-request", 1));
    Json prompt = shell->events("tool-approval-request").at(0).payload;
    EXPECT_EQ(prompt["toolName"], "Bash");
    EXPECT_EQ(prompt["wexelSessionId"], session_id);
    // A decision has to quote the id from the prompt; an id that belongs to no prompt gives false
    // below, not an error.
    std::string const id = prompt["requestId"];

    EXPECT_EQ((*handle)->respond_to_approval(id, true, std::nullopt), AgentResult<bool>(true));
    // Repeating the decision already delivered succeeds again. The opposite decision is an error,
    // because the app-server has been sent the first and it cannot be taken back.
    EXPECT_EQ((*handle)->respond_to_approval(id, true, std::nullopt), AgentResult<bool>(true));
    auto different = (*handle)->respond_to_approval(id, false, std::nullopt);
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().message(),
              "Protocol error: approval " + id + " was already delivered with a different decision");
    EXPECT_EQ((*handle)->respond_to_approval("unknown", true, std::nullopt), AgentResult<bool>(false));

    // The answers reach the fake in its own time, so the test waits until all four exchanges are
    // recorded.
    ASSERT_TRUE(ravel::test::eventually([&] {
        auto run = server_run();
        int answers = 0;
        for (auto const& e : run.events) answers += e.contains("server_request");
        return answers == 4;
    }));
    // The scenario runs step by step, so the answers stand in the order of the requests: 41, 42,
    // 43, "44".
    std::vector<Json> answers;
    for (auto const& e : server_run().events)
        if (e.contains("answer")) answers.push_back(e["answer"]);
    EXPECT_EQ(answers[0], (Json{{"id", 41}, {"result", {{"decision", "accept"}}}}));
    EXPECT_EQ(answers[1]["error"], (Json{{"code", -32601}, {"message", "method not found: bogus/method"}}));
    // The tool call is turned down with a result that says so, not with a protocol error. The name
    // is joined from namespace and tool: "repo" and "fmt" give "repo.fmt".
    EXPECT_EQ(answers[2]["result"]["contentItems"][0]["text"],
              "Ravelthorn does not implement client-side dynamic tool execution. The tool 'repo.fmt' was not run.");
    // JSON-RPC wants the id back as it was sent, so a string id stays a string and does not become
    // the number 44.
    EXPECT_EQ(answers[3]["id"], "44");
    EXPECT_EQ(answers[3]["error"]["code"], -32603);
    EXPECT_EQ(events_of(chat(), "dynamic_tool_call_denied").at(0)["namespace"], "repo");
    EXPECT_EQ(events_of(chat(), "auth_token_refresh_requested").at(0)["reason"], "unauthorized");
    std::move(**handle).shutdown();
}

// A private review takes every event of its session.
class TakingReviewGates final : public ReviewGateEventRegistry {
public:
    explicit TakingReviewGates(std::string session_id) : session_id_(std::move(session_id)) {}
    // True means the event was taken and goes no further; for other sessions the answer is false.
    bool publish(std::string const& session_id, Json) override { return session_id == session_id_; }

private:
    std::string session_id_;
};

// While a review takes the session's events there is no user to ask, so the session has to decline
// by itself or the app-server would be left waiting.
TEST_F(CodexSessionFixture, APromptNobodyMayShowIsDeclined) {
    scenario({Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t1"}}}},
              Json{{"server_request", {{"id", 7}, {"method", "item/permissions/requestApproval"},
                                       {"params", {{"permissions", {{"network", true}}}}}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    // Set after the start, so start-up events go their usual way, and before the message, so the
    // request already meets the review.
    state->review_gate_sinks = std::make_shared<TakingReviewGates>(session_id);
    ASSERT_TRUE((*handle)->send_user_message("go"));
    ASSERT_TRUE(ravel::test::eventually([&] { return server_run().event("answer").has_value(); }));
    Json answer = server_run().event("answer")->at("answer");
    // Declining a permissions request is a normal result that grants an empty set.
    EXPECT_EQ(answer, (Json{{"id", 7}, {"result", {{"scope", "turn"}, {"permissions", Json::object()}}}}));
    EXPECT_TRUE(shell->events("tool-approval-request").empty());
    EXPECT_TRUE(codex(*handle).thread_state()->server_requests.lock()->empty());
    state->review_gate_sinks = nullptr;
    std::move(**handle).shutdown();
}

// The fake accepts the turn and sends nothing to end it, so t9 stays current. It answers the
// interrupt after 3 s, while the fixture's settings wait 300ms for that answer.
TEST_F(CodexSessionFixture, InterruptsWaitBrieflyForTheAcknowledgement) {
    scenario({Json{{"auto", {{"method", "turn/start"}, {"result", {{"turnId", "t9"}}}}}},
              Json{{"auto", {{"method", "turn/interrupt"}, {"delay_ms", 3000}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    // Without a turn there is no id to interrupt, so this fails without sending a request; the
    // first one on record below is for t9.
    auto none = (*handle)->cancel_turn();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Protocol error: no active turn");
    ASSERT_TRUE((*handle)->send_user_message("long"));
    EXPECT_EQ(codex(*handle).thread_state()->current_turn(), "t9");
    auto started = std::chrono::steady_clock::now();
    auto work = (*handle)->detached_cancel_turn();
    ASSERT_TRUE(work);
    EXPECT_TRUE((*work)());
    // The limit lies between the 300ms wait and the 3 s answer, so passing it shows that the
    // cancel gave up waiting and still counted as a success.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(requests("turn/interrupt").at(0)["params"], (Json{{"threadId", "thr_fake_1"}, {"turnId", "t9"}}));
    // An interrupt alone does not end the turn; without turn/completed the session still counts as
    // busy.
    auto idle = (*handle)->detached_is_turn_idle();
    EXPECT_EQ((*idle)(), AgentResult<bool>(false));
    std::move(**handle).shutdown();
}

TEST_F(CodexSessionFixture, ControlRequestsAndRefusals) {
    scenario({Json{{"auto", {{"method", "model/list"},
                             {"result", {{"data", Json::array({Json{{"id", "a"}, {"isDefault", false}},
                                                               Json{{"model", ""}, {"isDefault", true}},
                                                               Json{{"id", "b"}, {"isDefault", true}}})}}}}}},
              Json{{"auto", {{"method", "account/read"}, {"error", {{"code", -32601}, {"message", "no"}}}}}},
              Json{{"auto", {{"method", "config/read"}, {"error", {{"code", -32000}, {"message", "bad"}}}}}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto& h = codex(*handle);
    EXPECT_FALSE(h.service_tier().has_value());  // config/read failed: never configured
    // Two entries claim to be the default. The first has an empty model name and is passed over,
    // so "b" wins.
    EXPECT_EQ(h.default_model(), "b");
    auto init = h.send_control_request(control::Initialize{});
    ASSERT_TRUE(init);
    EXPECT_TRUE(init->starts_with("codex-init-"));
    // The prefix has 11 characters and 32 follow, 43 in all.
    EXPECT_EQ(init->size(), std::string("codex-init-").size() + 32);
    // The start-up already sent one such event, so the last belongs to Initialize. It lists the
    // entry without a name as well.
    EXPECT_EQ(events_of(chat(), "capabilities_discovered").back()["models"].size(), 3u);
    auto model = h.send_control_request(control::SetModel{"gpt-x"});
    EXPECT_TRUE(model->starts_with("codex-setmodel-"));
    EXPECT_EQ(events_of(chat(), "model_changed").at(0)["model"], "gpt-x");
    // Sandbox and approval are separate settings for Codex, so one permission mode or session mode
    // cannot express them and is refused.
    auto refused = h.send_control_request(control::SetPermissionMode{"plan"});
    EXPECT_EQ(refused.error().message(),
              "Capability not supported by Codex: set_permission_mode (use CodexSessionPolicy instead)");
    EXPECT_EQ(h.apply_mode(SessionMode::Plan).error().message(),
              "Capability not supported by Codex: apply_mode (Codex uses orthogonal sandbox + approval policy)");
    // The JSON-RPC code -32601 means an unknown method and is turned into a missing capability.
    // The -32000 below is passed on as a failed send with its code and message.
    EXPECT_EQ(h.codex_rpc("account/read", Json::object()).error().message(),
              "Capability not supported by Codex: codex method `account/read` not supported by this CLI version");
    EXPECT_EQ(h.codex_rpc("config/read", Json::object()).error().message(), "Send failed: rpc error -32000: bad");
    std::move(**handle).shutdown();
}

TEST_F(CodexSessionFixture, ResetStartsAFreshThreadWithTheCapturedParameters) {
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto fresh = (*handle)->reset_thread();
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(*fresh, "thr_fake_2");
    auto starts = requests("thread/start");
    ASSERT_EQ(starts.size(), 2u);
    // The second thread gets the same parameters as the first; a difference would change sandbox,
    // approval or directory in the middle of a session.
    EXPECT_EQ(starts[0]["params"], starts[1]["params"]);
    EXPECT_EQ(codex(*handle).thread_state()->thread_id(), "thr_fake_2");
    EXPECT_EQ((*state->cli_session_ids.lock())[session_id], "thr_fake_2");
    // The first thread already caused one event, so the reset shows as the second.
    ASSERT_TRUE(wait_for_event(chat(), "cli_session_id", 2));
    std::move(**handle).shutdown();
}

TEST_F(CodexSessionFixture, TheExitOfTheAppServerIsReported) {
    std::vector<Json> steps;
    // Fifty lines are more than the report keeps, so the test can see where the tail is cut.
    for (int i = 0; i < 50; ++i) steps.push_back(Json{{"stderr", "line " + std::to_string(i)}});
    steps.push_back(Json{{"expect", "request"}, {"method", "turn/start"}, {"result", {{"turnId", "t"}}}});
    // A broken line right before the exit must not stop the session from noticing the exit.
    steps.push_back(Json{{"emit_raw", "this is not json"}});
    steps.push_back(Json{{"exit", 3}});
    scenario(steps);
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    (*state->sessions.lock())[session_id] = SessionInfo{session_id, AgentId::Codex, "s", "/p", SessionStatus::Connected};
    // The session's table entry has to exist before this message, which lets the fake run on to
    // its exit; the exit then turns Connected into Idle.
    ASSERT_TRUE((*handle)->send_user_message("bye"));
    ASSERT_TRUE(wait_for_event(chat(), "process_exited"));
    Json exited = events_of(chat(), "process_exited").at(0);
    EXPECT_EQ(exited["exit_code"], 3);
    std::string tail = exited["stderr_tail"];
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 39);
    EXPECT_TRUE(tail.starts_with("line 10\n"));
    EXPECT_EQ((*state->sessions.lock())[session_id].status, SessionStatus::Idle);
    // The event may come before the handle and the ledger have caught up, so both are polled.
    EXPECT_TRUE(ravel::test::eventually([&] { return !(*handle)->is_running(); }));
    EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }));
    auto later = (*handle)->send_user_message("anyone?");  // ends at once, never waits for a dead server
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "Send failed: transport closed before send");
}

TEST_F(CodexSessionFixture, ShutdownReapsTheGroupWithoutAnExitReport) {
    // The sleeping child belongs to the same group, so the shutdown has to end more than the
    // app-server itself.
    scenario({Json{{"spawn", "sleep 30"}}, Json{{"hang", true}}});
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = server_run();
    EXPECT_TRUE((*handle)->is_running());
    std::string generation = (*handle)->process_registry_generation();
    EXPECT_FALSE(generation.empty());
    auto shutdown = (*handle)->prepare_detached_shutdown();
    ASSERT_TRUE(shutdown);
    EXPECT_TRUE((*shutdown)());
    EXPECT_FALSE((*handle)->is_running());
    // Signal 0 delivers nothing and just tests whether the group exists; -1 here means it is gone.
    EXPECT_TRUE(ravel::test::eventually([&] { return ::kill(-run.pid, 0) == -1; }));
    // There is no polling here: the record has to be gone by the time the shutdown work returns.
    EXPECT_EQ(ledger_records(), 0u);
    // This is four times the 100ms exit report delay, so a report sent by mistake would have
    // arrived by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(events_of(chat(), "process_exited").empty());
}

TEST_F(CodexSessionFixture, DroppingTheHandleKillsTheGroupAndReportsTheExit) {
    auto handle = spawn();
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = server_run();
    // Resets the unique_ptr inside the result, not the result itself, so the handle is destroyed
    // here without a shutdown.
    handle->reset();
    ASSERT_TRUE(wait_for_event(chat(), "process_exited"));
    // A process killed by a signal has no exit code, hence null.
    EXPECT_TRUE(events_of(chat(), "process_exited").at(0)["exit_code"].is_null());
    EXPECT_TRUE(ravel::test::eventually([&] { return ::kill(-run.pid, 0) == -1; }));
}

TEST_F(CodexSessionFixture, ResumesWithFallbacksAndExactly) {
    // No rollout on disk: a normal resume starts fresh with a notice.
    auto c = config();
    c.resume_cli_session_id = "thr_gone";
    auto handle = spawn(c, settings());
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(events_of(chat(), "session_notice").size(), 1u);
    // The rollout is looked up on disk before anything is asked, so a missing one costs no
    // request.
    EXPECT_TRUE(requests("thread/resume").empty());
    std::move(**handle).shutdown();

    // ... and an exact resume fails after the child was reaped.
    fs::remove_all(records);
    // Exact means this thread or none: what was a notice above is now an error.
    c.exact_resume = true;
    auto exact = spawn(c, settings());
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().message(), "Protocol error: exact Codex thread thr_gone has no rollout on disk");
    EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }));
}

TEST_F(CodexSessionFixture, AResumeTheCliRefusesFallsBackOrFails) {
    // The file makes the thread resumable on disk, so this time the request is sent and the
    // app-server decides. Its name holds just "abc", which still matches the id despite the spaces
    // and the thr_ prefix.
    fs::create_directories(codex_home / "sessions/2026/01/02");
    std::ofstream(codex_home / "sessions/2026/01/02/rollout-2026-01-02T10-00-00-abc.jsonl") << "{}\n";
    // A refusal that speaks of a missing rollout, here in capitals, leads to a fresh thread and a
    // notice. The "unknown" refusal further down ends the start instead.
    scenario({Json{{"auto", {{"method", "thread/resume"}, {"error", {{"code", -32000}, {"message", "NO ROLLOUT here"}}}}}}});
    auto c = config();
    c.resume_cli_session_id = " thr_abc ";
    auto handle = spawn(c, settings());
    ASSERT_TRUE(handle) << handle.error().message();
    // The id goes out as it was given, spaces included.
    EXPECT_EQ(requests("thread/resume").at(0)["params"]["threadId"], " thr_abc ");
    EXPECT_EQ(requests("thread/start").size(), 1u);
    EXPECT_EQ(events_of(chat(), "session_notice").size(), 1u);
    std::move(**handle).shutdown();

    fs::remove_all(records);
    scenario({Json{{"auto", {{"method", "thread/resume"}, {"error", {{"code", -32601}, {"message", "unknown"}}}}}}});
    auto fatal = spawn(c, settings());
    ASSERT_FALSE(fatal);
    EXPECT_EQ(fatal.error().message(), "Protocol error: thread/resume failed: rpc error -32601: unknown");
}

TEST_F(CodexSessionFixture, StartUpFailuresLeaveNothingRunning) {
    env.set("FAKE_CODEX_LOGIN_EXIT", "1");
    auto signed_out = spawn();
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(signed_out.error().message().starts_with("Auth required: OpenAI Codex is not signed in."));
    // The app-server started beside the sign-in probe is gone with its record.
    if (auto early = ravel::test::wait_for_fake_run(records, [](auto const& r) { return r.mode() == "app-server"; },
                                                    300ms))
        EXPECT_TRUE(ravel::test::eventually([&] { return ::kill(-early->pid, 0) == -1; }));
    // The process may have been reaped before it wrote its record, so finding no run above is no
    // failure; the ledger has to be empty either way.
    EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }));
    env.set("FAKE_CODEX_LOGIN_EXIT", "0");
    // A scenario the reaped app-server never claimed is not left for the next start.
    for (auto const& d : {records, scenarios}) {
        fs::remove_all(d);
        fs::create_directories(d);
    }

    // This app-server runs but does not answer initialize, so the start ends through
    // request_limit, and the error names that limit of 300ms.
    scenario({Json{{"auto", {{"method", "initialize"}, {"mode", "never"}}}}});

    auto s = settings();
    s.request_limit = 300ms;
    auto silent = spawn(config(), s);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "Protocol error: initialize timed out after 300ms");
    auto run = server_run();
    EXPECT_TRUE(ravel::test::eventually([&] { return ::kill(-run.pid, 0) == -1; }));
    EXPECT_TRUE(ravel::test::eventually([&] { return ledger_records() == 0; }));

    auto c = config();
    // A response-only session is refused as a missing capability instead of being started as a
    // normal one with tools.
    c.response_only = true;
    EXPECT_EQ(spawn(c, settings()).error().message(),
              "Capability not supported by Codex: response-only tool-free sessions");
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
