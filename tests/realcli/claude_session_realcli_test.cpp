// The real Claude Code CLI (the pinned npm version) started as a session by
// the Claude Code adapter, against the fake Messages API: a text turn, a
// resumed conversation, tool calls denied and allowed through the generated
// approval hook and the running approval server (the test answers as the
// user), an interrupt while a tool call waits for its approval, and the
// initialize and set-model control requests.
#include <gtest/gtest.h>

#include <signal.h>


#include "agents/claude_code/claude_code_adapter.h"
#include "agents/claude_code/process_handle.h"
#include "agents/ledger_registrar.h"
#include "agents/session_config.h"
#include "app/session_turn_commands.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "http/loopback_server.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_messages_api.h"
#include "support/fake_shell.h"
#include "support/real_claude_cli.h"
#include "support/reply_recorder.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reply = test::FakeMessagesApi::Reply;

struct RealCliSession : ::testing::Test {
    test::RealClaudeCliLookup lookup = test::find_real_claude_cli();  // before HOME changes
    test::TempDir dir;
    fs::path home = dir / "home";
    test::FakeMessagesApi api;
    test::ScopedEnv vars;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    // Built from *shell and pool, so both must stay declared above it: members are initialised in
    // declaration order.
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::string session_id = uuid_v4();
    std::shared_ptr<LoopbackServer> approval;
    std::unique_ptr<AgentProcessHandle> handle;

    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // The folders exist before the environment variables and the database path name them.
        fs::create_directories(home);
        fs::create_directories(dir / "project");
        fs::create_directories(dir / "data");
        test::apply_real_cli_variables(vars, home, api.base_url());
        vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        // The order matters from here on: the approval state is in place before the state is
        // managed, and it has its application handle before the server starts, so a request can be
        // served as soon as the port is open.
        state->approval_state = std::make_shared<ApprovalServerState>();
        shell->states().manage(state);
        state->approval_state->set_app_handle(app);
        auto started = approval::start_approval_server(state->approval_state);
        // A fatal failure in SetUp skips the test body but still runs TearDown, which is why
        // TearDown checks state, handle and approval for null.
        ASSERT_TRUE(started) << started.error();
        approval = *started;
    }
    void TearDown() override {
        // After publish_handle the process belongs to the map. Taking it back gives both cases one
        // shutdown path, and the lock ends with this block, so it is not held while the process
        // shuts down.
        if (!handle && state) {
            auto handles = state->process_handles.lock();
            if (auto it = handles->find(session_id); it != handles->end()) {
                handle = std::move(it->second);
                handles->erase(it);
            }
        }
        // The move casts the handle object, not the pointer, so the unique_ptr still owns it until
        // the reset below. The CLI ends before the approval server its hook calls.
        if (handle) std::move(*handle).shutdown();
        handle.reset();
        if (approval) approval->stop();
        // Gives pool tasks up to 15 s to finish before the members they may use are destroyed. The
        // result is not checked, so a timeout here does not fail the test.
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }

    /// Makes the session known to the approval server, as session creation does.
    void add_session() {
        SessionInfo info;
        info.id = session_id;
        info.project_path = (dir / "project").string();
        state->sessions.lock()->insert_or_assign(session_id, info);
    }
    /// Waits for the count-th approval request and answers it as the user.
    Json answer_request(std::size_t count, bool approved) {
        // The count is 1-based and covers the whole test: a count of 2 waits for two requests and
        // answers requests[1]. These are EXPECTs because a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(shell->wait_for_events("tool-approval-request", count, 60s));
        auto requests = shell->events("tool-approval-request");
        // After a timeout there may be fewer requests than count, so a null value is returned
        // instead of indexing past the end.
        if (requests.size() < count) return Json();
        Json const request = requests[count - 1].payload;
        EXPECT_TRUE(state->approval_state->resolve(request["requestId"], approved, std::nullopt));
        return request;
    }

    void start(test::RealClaudeCli const& cli, std::optional<std::string> resume = std::nullopt) {
        LaunchSettings settings = default_launch_settings();
        settings.timing.exit_report_delay = 100ms;
        ClaudeCodeAdapter adapter(settings);
        SessionConfig config;
        config.session_id = session_id;
        config.project_path = (dir / "project").string();
        // Left empty for a new conversation; otherwise it holds the CLI's own session id, which
        // differs from the application's session_id.
        config.resume_cli_session_id = std::move(resume);
        // Registered before the spawn, so the session is already known when the CLI's hook first
        // asks for an approval.
        add_session();
        auto spawned = adapter.spawn_session(app, cli.binary.string(), approval->port(), std::move(config));
        ASSERT_TRUE(spawned) << spawned.error().message();
        handle = std::move(*spawned);
    }

    std::vector<Json> events(std::string_view channel, std::string_view type) const {
        std::vector<Json> out;
        // Channels are named per session, such as claude-chat-<id>. The current session_id is
        // used, so after a test assigns a new one the earlier session's events no longer show up.
        // A payload without a type counts as "" and does not match a named type.
        for (auto const& e : shell->events(std::string(channel) + "-" + session_id))
            if (e.payload.value("type", "") == type) out.push_back(e.payload);
        return out;
    }
    bool wait_for(std::string_view channel, std::string_view type, std::size_t count = 1) const {
        // The count is a total since the session began, not a number of new events. A test with an
        // earlier turn has to pass its previous count plus one.
        return test::eventually([&] { return events(channel, type).size() >= count; }, 60s);
    }
    /// Hands the live handle to the application state, where the session
    /// commands find it.
    void publish_handle() { state->process_handles.lock()->insert_or_assign(session_id, std::move(handle)); }
    /// Runs one session-turn command as the IPC layer does and returns its answer.
    test::RecordedAnswer command(std::string const& name, Json args) {
        CommandRegistry registry;
        register_session_turn_commands(registry);
        CommandEntry const* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        if (!entry) return {};
        test::ReplyRecorder replies;
        // The command name doubles as the key the answer is recorded under; that is unambiguous
        // because the recorder serves this one call.
        Invocation call = replies.invocation(name, name, std::move(args));
        entry->handler(call, app);
        // The handler may return before it has answered, so the recorder has to stay in scope
        // until the answer arrives.
        auto answer = replies.wait_for(name, 60s);
        EXPECT_TRUE(answer) << name << " was not answered";
        return answer.value_or(test::RecordedAnswer{});
    }
    std::string sent_control(ControlRequestPayload payload, ControlRequestKind kind) {
        std::string id = "req_" + uuid_v4_simple();
        // Entered as pending before it is sent, so that a quick response finds its entry and the
        // kind of request it belongs to.
        state->pending_control_requests.lock()->emplace(id, PendingControlRequest{session_id, std::move(kind)});
        auto sent = handle->send_control_request_with_id(id, std::move(payload));
        EXPECT_TRUE(sent) << sent.error().message();
        return id;
    }
};

TEST_F(RealCliSession, ATextTurnReachesTheSessionsEvents) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    // Queued before the prompt, so the reply is ready when the CLI calls the API.
    api.push(Reply::text_reply("Hello from the fake API."));
    start(cli);
    ASSERT_TRUE(handle->send_user_message("Say hello"));
    ASSERT_TRUE(wait_for("claude-chat", "turn_complete"));
    std::string text;
    // The reply may be split over several deltas, so they are joined before the search.
    for (auto const& e : events("claude-chat", "text_delta")) text += e.value("text", "");
    EXPECT_NE(text.find("Hello from the fake API."), std::string::npos) << text;
    EXPECT_FALSE(events("claude-chat", "session_init").empty());
    // The end of a turn does not end the process; it stays up for the next message.
    EXPECT_TRUE(handle->is_running());
}

TEST_F(RealCliSession, AResumedSessionContinuesTheConversation) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    start(cli);
    ASSERT_TRUE(handle->send_user_message("Remember the word marmalade"));
    ASSERT_TRUE(wait_for("claude-chat", "turn_complete"));
    std::optional<std::string> cli_session;
    // The CLI's id is polled for separately because turn_complete does not show that it has been
    // stored. It is filed under the application's session_id, so it must be read before that
    // changes.
    ASSERT_TRUE(test::eventually([&] {
        auto ids = state->cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end()) cli_session = it->second;
        return cli_session.has_value();
    }));
    std::move(*handle).shutdown();
    handle.reset();

    // The id travels as one word, --resume=<id>.
    session_id = uuid_v4();
    // With the new session_id the event channels start empty, so the wait below cannot be met by
    // the first session's turn_complete.
    start(cli, cli_session);
    ASSERT_TRUE(handle->send_user_message("Which word?"));
    ASSERT_TRUE(wait_for("claude-chat", "turn_complete"));
    auto requests = api.requests();
    ASSERT_FALSE(requests.empty());
    // The second prompt does not contain the word, so finding it in the last request shows that
    // the earlier conversation was sent along.
    EXPECT_NE(dump_json(requests.back().body).find("marmalade"), std::string::npos);
}

TEST_F(RealCliSession, TheApprovalHookDeniesAndAllowsToolCalls) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    start(cli);
    // Counts requests over both rounds, as answer_request expects: 1 for the denied call, 2 for
    // the allowed one.
    std::size_t asked = 0;
    for (bool approved : {false, true}) {
        std::string const word = approved ? "allow" : "deny";
        api.push(Reply::tool_use("Bash", Json{{"command", "echo approved-" + word}}));
        // Taken before the prompt is sent. In the second round it is 1, so the wait is for a
        // second turn_complete.
        std::size_t const before = events("claude-chat", "turn_complete").size();
        ASSERT_TRUE(handle->send_user_message("Run the command (" + word + ")"));
        Json const request = answer_request(++asked, approved);
        // The hook added the session's id; the server resolved the session by it.
        EXPECT_EQ(request.value("wexelSessionId", ""), session_id) << dump_json(request);
        EXPECT_EQ(request.value("toolName", ""), "Bash");
        ASSERT_TRUE(wait_for("claude-chat", "turn_complete", before + 1)) << word;
        auto results = events("claude-activity", "tool_result");
        ASSERT_FALSE(results.empty()) << word;
        // Results of both rounds pile up on the channel, so the last one belongs to this round. A
        // denied call also yields a result, marked as an error: approved false expects is_error
        // true.
        Json const& last = results.back();
        EXPECT_EQ(last.value("is_error", false), !approved) << dump_json(last);
        if (approved) {
            EXPECT_NE(dump_json(last).find("approved-allow"), std::string::npos) << dump_json(last);
        }
    }
}

TEST_F(RealCliSession, AnInterruptEndsTheRunningTurn) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    // Nobody answers: the tool call waits for its approval while the
    // interrupt arrives, at most this long.
    state->approval_state->set_decision_wait(5s);
    start(cli);
    api.push(Reply::tool_use("Bash", Json{{"command", "echo slow"}}));
    ASSERT_TRUE(handle->send_user_message("Run the slow command"));
    // The approval request shows that the turn is held inside the hook, so the interrupt meets a
    // running tool call.
    ASSERT_TRUE(shell->wait_for_events("tool-approval-request", 1, 60s));
    // interrupt_session gets just the session id and looks the process up in the state, so the
    // handle has to move there first.
    publish_handle();
    auto interrupted = command("interrupt_session", {{"sessionId", session_id}});
    ASSERT_TRUE(interrupted.ok) << dump_json(interrupted.value);
    // The command's own answer and the interrupt_result event are separate signals, and both are
    // required.
    ASSERT_TRUE(wait_for("claude-chat", "interrupt_result"));
    EXPECT_EQ(events("claude-chat", "interrupt_result")[0].value("success", false), true);
    ASSERT_TRUE(wait_for("claude-chat", "turn_complete"));
}

TEST_F(RealCliSession, InitializeAndModelChangeAreAcknowledged) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    start(cli);
    // Sent through the fixture's handle, so this has to come before publish_handle moves it away.
    sent_control(control::Initialize{}, ControlRequestKind::initialize());
    ASSERT_TRUE(wait_for("claude-chat", "capabilities_discovered"));
    publish_handle();
    auto changed_model = command("set_session_model", {{"sessionId", session_id}, {"model", "sonnet"}});
    ASSERT_TRUE(changed_model.ok) << dump_json(changed_model.value);
    ASSERT_TRUE(wait_for("claude-chat", "model_changed"));
    Json const changed = events("claude-chat", "model_changed")[0];
    EXPECT_EQ(changed.value("success", false), true) << dump_json(changed);
    // Besides the event, the application's own record of the session must carry the new model.
    EXPECT_EQ(state->sessions.lock()->at(session_id).model, "sonnet");
}

}  // namespace
}  // namespace ravel::agents::claude_code
