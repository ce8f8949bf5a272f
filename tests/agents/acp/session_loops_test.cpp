/*
 * Checks how notifications from an agent become shell events and session state, and how its
 * requests are answered. Notification tests put messages into a queue, close it and let the loop
 * drain it on the test's own thread, so results can be read once `run` returns. Request tests go
 * without that loop: one hands requests to the task pool, the other calls the request task
 * directly. A mode change is expected to take effect only after `with_app_state(false)`, which
 * therefore comes before `run`.
 */
#include "agents/acp/session_loops.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "agents/acp/event_mapper.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

using namespace std::chrono_literals;

// The `sessionId` inside is "s", unlike the fixture's id. The announced event is expected to carry
// the fixture's id, so it can't be copied from this payload.
Json mode_update(std::string id) {
    return Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", id}}}};
}

struct AcpLoopFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::string session_id = uuid_v4();
    std::shared_ptr<AcpSessionState> session = std::make_shared<AcpSessionState>();

    // A row under the fixture's `session_id` is what makes the session count as managed; without
    // one it is an ordinary session. A failed ASSERT leaves only this helper, so the calling test
    // still goes on.
    void with_app_state(bool managed) {
        auto db = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        if (!managed) return;
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute(fmt::format(
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('{}', 'run', 'step', 1, 'agent_turn', 0)",
            session_id)));
    }

    /// Feeds the notifications through a loop of an OpenCode session and
    /// waits for it to end.
    void run(std::vector<std::pair<std::string, Json>> notifications) { run_with(app, std::move(notifications)); }
    void run_with(CommandContext const& on, std::vector<std::pair<std::string, Json>> notifications) {
        session->lock()->mode_state =
            Json{{"availableModes", Json::array({Json{{"id", "build"}}, Json{{"id", "plan"}, {"name", "Plan"}}})},
                 {"currentModeId", "build"}};
        auto mapper = std::make_shared<AcpEventMapper>(AgentId::OpenCode, "OpenCode", session_id, session);
        auto queue = std::make_shared<AcpNotificationQueue>();
        {
            // The loop runs on this thread, so everything is queued and the handler destroyed
            // before it starts: nothing here could close the queue while the call is still inside
            // the loop.
            AcpNotificationHandler handler = make_acp_notification_handler(queue);
            for (auto& [method, params] : notifications) handler(method, params);
        }  // the last handler gone closes the queue
        run_acp_notification_loop(on, session_id, mapper, queue);
    }
    std::vector<test::FakeShell::Event> mode_events() const { return shell->events("session-mode-changed"); }
};

TEST_F(AcpLoopFixture, AModeUpdateOfAnOrdinarySessionIsRecordedAndAnnounced) {
    with_app_state(false);
    run({{"session/update", mode_update("plan")}});
    ASSERT_EQ(mode_events().size(), 1u);
    // The comparison is on dumped text, so key order counts too. Doubled braces are fmt escapes
    // and come out as single ones.
    EXPECT_EQ(dump_json(mode_events()[0].payload), fmt::format(R"({{"sessionId":"{}","mode":"plan"}})", session_id));
    EXPECT_EQ(state->session_modes.lock()->at(session_id), SessionMode::Plan);
    EXPECT_EQ(session->lock()->session_mode, SessionMode::Plan);
}

TEST_F(AcpLoopFixture, ModeUpdatesAreIgnoredWhenTheSessionIsManagedOrOwnershipUnknown) {
    // Without application state the ownership cannot be verified.
    auto bare = std::make_shared<test::FakeShell>();
    // This shell has no AppState registered, while the second half uses the fixture's shell with a
    // managed row. Both halves share `session`, so its mode must stay unset through both.
    run_with(CommandContext{*bare, pool}, {{"session/update", mode_update("plan")}});
    EXPECT_TRUE(bare->events().empty());
    EXPECT_FALSE(session->lock()->session_mode);

    with_app_state(true);
    run({{"session/update", mode_update("plan")}});
    EXPECT_TRUE(shell->events().empty());
    EXPECT_FALSE(session->lock()->session_mode);
    EXPECT_TRUE(state->session_modes.lock()->empty());
}

TEST_F(AcpLoopFixture, OtherNotificationsEmitNothing) {
    with_app_state(false);
    // The chunk comes last: its single event shows that the loop went on past the unknown method
    // and the Grok notification, which reaches an OpenCode session here.
    run({{"session/other", Json{{"x", 1}}},
         {std::string(kGrokSessionNotificationMethod), Json{{"type", "subagent_spawned"}}},
         {"session/update", Json{{"update", {{"sessionUpdate", "agent_message_chunk"},
                                             {"content", {{"type", "text"}, {"text", "hi"}}}}}}}});
    auto events = shell->events();
    ASSERT_EQ(events.size(), 1u);  // only the chunk of the session/update
    EXPECT_EQ(events[0].name, "opencode-chat-" + session_id);
}

TEST_F(AcpLoopFixture, PermissionRequestsOfOneSessionAreDecidedAtTheSameTime) {
    // A handler still deciding the first request does not hold back the
    // second: the first waits (bounded) until the second is inside too.
    struct SlowHandler final : AcpPermissionHandler {
        std::atomic<int> entered{0};
        std::atomic<int> handled{0};
        std::atomic<bool> overlapped{false};
        void handle_permission_request(RpcId, Json) override {
            // Only the first to enter waits. If requests ran one after another, it would give up
            // after 3 s with `overlapped` false, the second would follow, and `handled` would
            // still reach 2 inside the 5 s limit below. The test would then fail on the overlap,
            // not on the timeout.
            if (++entered == 1) overlapped = test::eventually([&] { return entered.load() >= 2; }, 3s);
            ++handled;
        }
        void cancel_all_pending() override {}
        AgentResult<bool> respond_to_approval(std::string const&, bool, std::optional<Json>) override { return false; }
    };
    auto handler = std::make_shared<SlowHandler>();
    auto permissions = std::make_shared<PermissionSlot>(handler);
    AcpRequestHandler on_request =
        make_acp_request_handler(pool, AcpRequestContext{session_id, std::make_shared<AcpClientSlot>(), permissions});
    on_request(RpcId(1), "session/request_permission", Json::object());
    on_request(RpcId(2), "session/request_permission", Json::object());
    ASSERT_TRUE(test::eventually([&] { return handler->handled == 2; }, 5s));
    EXPECT_TRUE(handler->overlapped);
}

TEST_F(AcpLoopFixture, RequestsBeforeTheSessionIsWiredAreAnsweredOrDroppedSafely) {
    // The start-up fills the client and bridge slots after the reader runs:
    // a request can come first.
    struct Case {
        char const* method;
        bool client_ready;
        char const* answer;  ///< the line the agent gets, or none
    };
    Case const cases[] = {
        {"session/request_permission", true,
         R"({"jsonrpc":"2.0","id":4,"result":{"outcome":{"outcome":"cancelled"}}})" "\n"},
        {"session/request_permission", false, nullptr},
        {"terminal/create", true,
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,)"
         R"x("message":"terminal/create is not supported by this client (see initialize clientCapabilities)"}})x" "\n"},
        {"terminal/create", false, nullptr},
    };
    for (auto const& c : cases) {
        auto outgoing = std::make_shared<AcpOutgoingQueue>();
        AcpClient client(outgoing, 0, {}, {});
        auto client_slot = std::make_shared<AcpClientSlot>();
        if (c.client_ready) *client_slot->lock() = client.weak();
        // The permission slot is empty in all four cases, so `client_ready` alone decides whether
        // an answer can be sent. With a client, a permission request gets a cancelled outcome and
        // `terminal/create` an error, both under the request's id 4; without one, nothing is
        // queued.
        AcpRequestContext context{session_id, client_slot, std::make_shared<PermissionSlot>()};
        run_acp_request_task(context, RpcId(4), c.method, Json{{"sessionId", "s"}});
        auto line = outgoing->try_recv();
        if (c.answer) {
            ASSERT_TRUE(line) << c.method;
            EXPECT_EQ(*line, c.answer);
        } else {
            EXPECT_FALSE(line) << c.method;
        }
    }
}

}  // namespace
}  // namespace ravel::agents::acp
