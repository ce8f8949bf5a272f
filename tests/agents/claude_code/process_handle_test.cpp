/*
 * Drives a handle to a running Claude CLI through a scripted fake and checks what the fake read on
 * stdin, which errors come back and what is left of its process group. A handle test queues a
 * scenario, spawns, acts on the handle and then polls the recorded stdin lines, since writing
 * happens apart from the call that queues a line. Scenarios are used up one per spawn, so they
 * must be queued beforehand and in spawn order. The last test needs no process: it points HOME at
 * a temporary folder and checks how configured MCP servers are described.
 */
#include "agents/claude_code/process_handle.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agents/capabilities.h"
#include "agents/claude_code/claude_code_adapter.h"
#include "claude_session_fixture.h"

namespace ravel::agents::claude_code::session_test {
namespace {

using HandleTest = ClaudeSessionFixture;

// The stdin lines the fake has read so far.
std::vector<Json> stdin_json(fs::path const& records) {
    std::vector<Json> out;
    // Lines of all runs go into one list, and a line that does not parse is kept as a JSON string,
    // so the size checks below count stray output too.
    for (auto const& run : test::read_fake_runs(records))
        for (auto const& line : run.stdin_lines) out.push_back(parse_json(line).value_or(Json(line)));
    return out;
}

// The length check comes first so that begin() + 4 stays in range: 36 is the 4 characters of
// "req_" plus 32 lower-case hex digits. "req_given", with 9 characters, would fail here, so this
// fits generated ids only.
bool is_request_id(std::string const& id) {
    return id.size() == 36 && id.starts_with("req_") &&
           std::all_of(id.begin() + 4, id.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

TEST_F(HandleTest, PromptsAndControlRequestsBecomeLinesInOrder) {
    scenario({Json{{"hang", true}}});
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    AgentProcessHandle& h = **spawned;

    // The quotes, line feed and tab must reach the CLI escaped, because a raw line feed would
    // split one message into two stdin lines.
    auto first_sent = h.send_user_message("line \"one\"\n\tdone");
    ASSERT_TRUE(first_sent) << first_sent.error().message();
    auto first = h.send_control_request(control::Interrupt{});
    auto second = h.send_control_request(control::Initialize{});
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(is_request_id(*first)) << *first;
    EXPECT_NE(*first, *second);
    // An id chosen by the caller comes back unchanged and is not held to the generated format.
    EXPECT_EQ(h.send_control_request_with_id("req_given", control::SetModel{"sonnet"}), "req_given");
    for (SessionMode mode : {SessionMode::Normal, SessionMode::AutoAccept, SessionMode::Plan, SessionMode::Auto,
                             SessionMode::DontAsk, SessionMode::BypassPermissions})
        ASSERT_TRUE(h.apply_mode(mode));
    ASSERT_TRUE(h.cancel_turn());
    ASSERT_TRUE(h.send_user_message(""));

    // Twelve lines are due: one message, three control requests, six modes, the cancel and the
    // empty message.
    ASSERT_TRUE(test::eventually([&] { return stdin_json(records).size() == 12; }));
    auto lines = stdin_json(records);
    EXPECT_EQ(dump_json(lines[0]), R"({"type":"user","message":{"role":"user","content":"line \"one\"\n\tdone"}})");
    EXPECT_EQ(lines[1]["request_id"], *first);
    EXPECT_EQ(dump_json(lines[1]["request"]), R"({"subtype":"interrupt"})");
    EXPECT_EQ(dump_json(lines[2]["request"]), R"({"subtype":"initialize"})");
    EXPECT_EQ(dump_json(lines[3]), R"({"type":"control_request","request_id":"req_given","request":{"subtype":"set_model","model":"sonnet"}})");
    std::vector<std::string> modes;
    // Index 0 is the message and 1 to 3 are the control requests, so the six modes sit at 4 to 9,
    // in the order they were applied.
    for (int i = 4; i < 10; ++i) modes.push_back(lines[i]["request"]["mode"]);
    EXPECT_EQ(modes, (std::vector<std::string>{"default", "acceptEdits", "plan", "auto", "dontAsk", "bypassPermissions"}));
    // Cancelling a turn goes out as the same interrupt request that was sent by hand above.
    EXPECT_EQ(lines[10]["request"]["subtype"], "interrupt");
    // An empty message is still written as a line of its own, not dropped.
    EXPECT_EQ(lines[11]["message"]["content"], "");
    std::move(h).shutdown();
}

TEST_F(HandleTest, DeadlinesAndDetachedSendsDecideWhenALineIsWritten) {
    scenario({Json{{"hang", true}}});
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    AgentProcessHandle& h = **spawned;

    // A deadline of now has already been reached when the handle compares it with the clock, so
    // the message is refused before it is queued.
    auto late = h.send_user_message_before_deadline("late", std::chrono::steady_clock::now());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Orchestration effect deadline elapsed before provider enqueue");
    ASSERT_TRUE(h.send_user_message_before_deadline("in time", std::chrono::steady_clock::now() + 1s));

    // Preparing only builds a callable; resetting it without a call must leave nothing on stdin.
    // The result and the pointer inside it are checked separately because either could be empty.
    auto dropped = h.prepare_detached_managed_user_message("dropped");
    ASSERT_TRUE(dropped && *dropped);
    dropped->reset();
    // The deadline counts when the send runs, not when it was prepared.
    auto expired = h.prepare_detached_managed_user_message("expired", std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(expired && *expired);
    // Sleeping 100 ms outlasts the 50 ms deadline, so the refusal comes from the call and not from
    // the preparation, which succeeded.
    std::this_thread::sleep_for(100ms);
    auto refused = (**expired)();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Orchestration effect deadline elapsed before provider enqueue");
    // This one is prepared before "direct" is sent but called after it. The expected order,
    // "direct" then "detached", shows that a place in the queue is taken by the call.
    auto detached = h.prepare_detached_managed_user_message("detached");
    ASSERT_TRUE(detached && *detached);
    ASSERT_TRUE(h.send_user_message("direct"));
    ASSERT_TRUE((**detached)());

    ASSERT_TRUE(test::eventually([&] { return stdin_json(records).size() == 3; }));
    // Reaching three lines does not rule out a fourth, so a stray "late", "dropped" or "expired"
    // gets time to arrive before the contents are compared.
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> contents;
    for (auto const& line : stdin_json(records)) contents.push_back(line["message"]["content"]);
    EXPECT_EQ(contents, (std::vector<std::string>{"in time", "direct", "detached"}));
    std::move(h).shutdown();
}

TEST_F(HandleTest, AfterTheCliEndsSendsFailWithChannelClosed) {
    scenario({Json{{"exit", 0}}});
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    AgentProcessHandle& h = **spawned;
    ASSERT_TRUE(wait_for_chat("process_exited"));
    EXPECT_FALSE(h.is_running());
    // Lines are queued until the writer meets the closed pipe and stops.
    AgentResult<void> sent;
    ASSERT_TRUE(test::eventually([&] {
        sent = h.send_user_message("x");
        return !sent;
    }));
    EXPECT_EQ(sent.error().message(), "Send failed: Failed to send message: channel closed");
    // Control requests fail with the same text as messages, and at once, since the loop above has
    // already seen the channel close.
    auto control = h.send_control_request(control::Interrupt{});
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().message(), "Send failed: Failed to send message: channel closed");
}

TEST_F(HandleTest, IsRunningNeverWaitsForTheChildSlot) {
    scenario({Json{{"hang", true}}});
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    {
        // The lock is held on this same thread, so an is_running() that waited for it would hang
        // the test instead of failing an expectation. The guard ends with the block, before
        // shutdown is called.
        auto held = claude(*spawned).process()->child()->lock();
        EXPECT_TRUE(spawned.value()->is_running());
    }
    EXPECT_TRUE(spawned.value()->is_running());
    std::move(**spawned).shutdown();
    EXPECT_FALSE(spawned.value()->is_running());
    // The handle object outlives its shutdown and can still be asked, but it no longer holds a
    // process.
    EXPECT_EQ(claude(*spawned).process(), nullptr);
}

TEST_F(HandleTest, OperationsOfOtherAgentKindsAreRefused) {
    scenario({Json{{"hang", true}}});
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    AgentProcessHandle& h = **spawned;
    std::string const prefix = "Capability not supported by ClaudeCode: ";
    // Calls with different result types are brought to AgentResult<void> so that one loop can
    // compare the messages. Where a call returns a value, only its error is carried over.
    std::vector<std::pair<AgentResult<void>, std::string>> const refusals = [&] {
        std::vector<std::pair<AgentResult<void>, std::string>> r;
        r.emplace_back(h.send_tool_result("t", true), "send_tool_result (Claude uses the PreToolUse approval server)");
        r.emplace_back(h.initialize_capabilities(), "initialize_capabilities (default impl — control-request path instead)");
        r.emplace_back(h.set_effort("high"), "set_effort (default impl — Claude --effort is spawn-time only)");
        r.emplace_back(h.set_model("opus"), "set_model (default impl — negotiated over the control channel)");
        auto approval = h.respond_to_approval("r", true, std::nullopt);
        r.emplace_back(approval ? AgentResult<void>() : std::unexpected(approval.error()),
                       "respond_to_approval (default impl)");
        r.emplace_back(h.set_codex_policy({}), "set_codex_policy (default impl)");
        r.emplace_back(h.set_codex_plan_mode(true), "set_codex_plan_mode (default impl — Codex only)");
        r.emplace_back(h.set_codex_multi_agent(true), "set_codex_multi_agent (default impl — Codex only)");
        r.emplace_back(h.set_codex_service_tier("fast"), "set_codex_service_tier (default impl — Codex only)");
        auto thread = h.reset_thread();
        r.emplace_back(thread ? AgentResult<void>() : std::unexpected(thread.error()),
                       "reset_thread (default impl — Codex only)");
        auto rpc = h.codex_rpc("m", Json::object());
        r.emplace_back(rpc ? AgentResult<void>() : std::unexpected(rpc.error()), "codex_rpc (default impl — Codex only)");
        return r;
    }();
    for (auto const& [result, text] : refusals) {
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message(), prefix + text);
    }
    // The detached variants have no error to give: they come back empty, which tells the caller
    // that the operation is not offered.
    EXPECT_FALSE(h.detached_apply_mode(SessionMode::Plan));
    EXPECT_FALSE(h.detached_cancel_turn());
    EXPECT_FALSE(h.detached_is_turn_idle());
    EXPECT_FALSE(h.detached_set_codex_policy({}));
    EXPECT_FALSE(h.detached_set_codex_multi_agent(true));
    EXPECT_EQ(h.agent_id(), AgentId::ClaudeCode);
    EXPECT_EQ(h.session_id(), session_id);
    // The wait gives a wrongly sent line time to show up; an empty stdin then proves that the
    // refusals happened before anything was written.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(stdin_json(records).empty());
    std::move(h).shutdown();
}

TEST_F(HandleTest, ShutdownEndsTheGroupWithProofAndIsHarmlessAfterAnExit) {
    // The first run has a child of its own and ignores the termination signal, so neither a polite
    // request nor killing the CLI alone would empty the group. The second run simply exits.
    scenario({Json{{"spawn", "sleep 600"}}, Json{{"ignore_term", true}}, Json{{"hang", true}}});
    scenario({Json{{"exit", 0}}});
    auto first = spawn(config());
    ASSERT_TRUE(first) << first.error().message();
    // Shutting down before the fake has recorded its child could end the run with no grandchild to
    // check.
    auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.event("spawned").has_value(); });
    ASSERT_TRUE(run);
    pid_t const pgid = run->start["pgid"];
    pid_t const grandchild = (*run->event("spawned"))["spawned"];

    auto detached = first.value()->prepare_detached_shutdown();
    ASSERT_TRUE(detached);
    first->reset();  // the handle may go before the reap runs
    EXPECT_TRUE((*detached)());
    EXPECT_TRUE(group_gone(pgid));
    EXPECT_FALSE(process_alive(grandchild));
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));

    // A CLI the monitor has already reaped shuts down without complaint.
    session_id = uuid_v4();
    // The new session id is set before this spawn, which takes the second queued scenario, the one
    // that exits by itself.
    auto second = spawn(config());
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(wait_for_chat("process_exited"));
    std::move(**second).shutdown();
    EXPECT_TRUE(test::eventually([&] { return ledger_records() == 0; }));
}

TEST_F(HandleTest, AnUnprovenShutdownSaysSoAndKeepsTheRecord) {
    scenario({Json{{"hang", true}}});
    registrar->refuse_shutdown = true;
    auto spawned = spawn(config());
    ASSERT_TRUE(spawned) << spawned.error().message();
    // The pid is used as the group id in group_gone below, which is meaningful only when the CLI
    // leads its own group.
    pid_t const pid = the_run().start["pid"];
    auto detached = spawned.value()->prepare_detached_shutdown();
    ASSERT_TRUE(detached);
    auto outcome = (*detached)();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Claude process group for session " + session_id + " could not be proven reaped");
    // The group was still killed; only the proof is missing, so recovery keeps the record.
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(ledger_records(), 1u);
}

TEST(ClaudeCodeAdapter, DescribesItselfAndItsConfiguredServers) {
    test::TempDir dir;
    test::ScopedEnv env;
    // Discovery must read the .claude.json written here and not the one of whoever runs the tests,
    // so HOME is changed before the adapter is made.
    env.set("HOME", dir.path().string());
    test::write_text(dir / ".claude.json",
                     R"({"mcpServers":{"g":{"url":"https://x/mcp/?token=t"}},)"
                     R"("projects":{"/p":{"mcpServers":{"l":{"command":"npx","args":["-y","@s/pkg@1.2","dir"]}}}}})");
    ClaudeCodeAdapter adapter(LaunchSettings{});
    EXPECT_EQ(adapter.agent_id(), AgentId::ClaudeCode);
    EXPECT_EQ(adapter.capabilities(), claude_code_capabilities());
    EXPECT_FALSE(adapter.detect_version());
    EXPECT_TRUE(adapter.mcp_scoping_args(McpScope::unrestricted()).empty());
    EXPECT_TRUE(adapter.mcp_scoping_args(McpScope::restricted({"k"})).empty());
    // "/p" matches the key under projects, so the server of that project is listed after the
    // global one.
    auto servers = adapter.discover_mcp_servers("/p");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, "g");
    EXPECT_EQ(servers[0].identity, "http:https://x/mcp");
    EXPECT_EQ(servers[1].name, "l");
    EXPECT_EQ(servers[1].identity, "stdio:pkg\x01" "dir");
    EXPECT_EQ(servers[1].detail, "npx -y @s/pkg@1.2 dir");
}

}  // namespace
}  // namespace ravel::agents::claude_code::session_test
