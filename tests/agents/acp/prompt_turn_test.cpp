// The prompt queue and the turn boundary of an ACP session over an in-memory
// client: which queued prompts go out after each kind of turn end, and what
// a prompt that cannot be queued for the agent leaves behind.
#include <gtest/gtest.h>

#include <atomic>

#include "agents/acp/event_mapper.h"
#include "agents/acp/prompt_turn.h"
#include "app_state/app_state.h"
#include "core/time_format.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp {
namespace {

using namespace std::chrono_literals;

// Counts the cancellations of the session's open permission questions.
struct CountingPermissions final : AcpPermissionHandler {
    // Atomic so that a cancellation made on a pool thread can be counted while the test thread
    // reads or resets the number.
    std::atomic<int> cancels{0};
    void handle_permission_request(RpcId, Json) override {}
    void cancel_all_pending() override { ++cancels; }
    AgentResult<bool> respond_to_approval(std::string const&, bool, std::optional<Json>) override { return false; }
};

// The outgoing queue stands in for the agent's input: tests take sent prompts from it with
// next_prompt() and feed replies back through answer(). Session state, mapper and permission slot
// are shared by every dispatch of a test, so effects of one turn are visible to the next.
struct PromptTurnFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    // Built from the shell and the pool, so it must stay declared after them: members are
    // initialized in declaration order.
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> app_state;
    std::string const session_id = "11111111-2222-4333-8444-555555555555";
    std::shared_ptr<AcpOutgoingQueue> queue = std::make_shared<AcpOutgoingQueue>();
    // Both callbacks do nothing, because these tests deal only with answers to the client's own
    // requests.
    AcpClient client{queue, 1, [](std::string const&, Json) {}, [](RpcId, std::string const&, Json) {}};
    std::shared_ptr<AcpSessionState> state = std::make_shared<AcpSessionState>();
    std::shared_ptr<AcpEventMapper> mapper;
    std::shared_ptr<CountingPermissions> permissions = std::make_shared<CountingPermissions>();
    std::shared_ptr<PermissionSlot> slot = std::make_shared<PermissionSlot>();

    // Registers the session in the app state, which status() relies on, and gives it an agent
    // session id before the mapper is built on the shared state.
    void SetUp() override {
        auto db = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        app_state = std::make_shared<AppState>(*db);
        shell->states().manage(app_state);
        SessionInfo info;
        info.id = session_id;
        info.agent_id = AgentId::OpenCode;
        info.status = SessionStatus::Starting;
        (*app_state->sessions.lock())[session_id] = info;
        state->lock()->acp_session_id = "ses_1";
        mapper = std::make_shared<AcpEventMapper>(AgentId::OpenCode, "OpenCode", session_id, state);
        *slot->lock() = permissions;
    }
    // Waits for the pool to go idle, for up to ten seconds, so that tasks still finishing a turn
    // do not meet members already being destroyed.
    void TearDown() override {
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 10s);
    }

    PromptDispatch dispatch() { return PromptDispatch{app, session_id, client, mapper, state, slot, nullptr}; }

    /// Admission and dispatch, as the session's handle runs them.
    AgentResult<void> send(std::string const& prompt, std::optional<std::int64_t> deadline_ms = std::nullopt) {
        // The lambda limits the state lock to the admission. The dispatch that may follow runs
        // without it, and the claim made under the lock keeps other prompts out meanwhile.
        AgentResult<PromptAdmission> admitted = [&] {
            auto guard = state->lock();
            return admit_acp_prompt(*guard, prompt, deadline_ms);
        }();
        if (!admitted) return std::unexpected(admitted.error());
        // Queued is a success for the caller: the prompt waits in the state and goes out when an
        // earlier turn ends well.
        if (*admitted == PromptAdmission::Queued) return {};
        return dispatch_claimed_prompt(dispatch(), prompt, deadline_ms);
    }

    /// The next prompt the agent was sent, waited for.
    std::optional<Json> next_prompt(std::chrono::milliseconds wait = 5s) {
        std::optional<Json> found;
        // The return value is not needed, because after a timeout the optional is simply still
        // empty. Each poll takes at most one line off the queue, so later prompts stay for the
        // next call.
        test::eventually(
            [&] {
                auto line = queue->try_recv();
                if (!line) return false;
                // A line that does not parse becomes a null value, which still counts as something
                // sent.
                found = parse_json(*line).value_or(Json());
                return true;
            },
            wait);
        return found;
    }
    // Splices the prompt's own id in front of the given member, so that the client can match the
    // reply to its waiting request. For id 3 and a result the line reads
    // {"jsonrpc":"2.0","id":3,"result":{...}}.
    void answer(Json const& prompt, std::string const& reply) {
        client.handle_incoming_line(
            R"({"jsonrpc":"2.0","id":)" + prompt["id"].dump() + "," + reply + "}", "test");
    }

    std::string chat() const { return "opencode-chat-" + session_id; }
    /// The chat events from the index on.
    std::vector<Json> chat_since(std::size_t from) const {
        std::vector<Json> out;
        auto const all = shell->events(chat());
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].payload);
        return out;
    }
    // Throws if the session record is missing, so it relies on the one SetUp() inserts.
    SessionStatus status() const { return app_state->sessions.lock()->at(session_id).status; }
};

// Works on a bare data object, which shows that admission needs neither a client nor a running
// session.
TEST_F(PromptTurnFixture, OnlyAnIdleSessionDispatchesAndADeadlineNeverQueues) {
    AcpSessionData data;
    auto first = admit_acp_prompt(data, "a", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, PromptAdmission::DispatchNow);
    // Admission itself sets the flag, before anything is sent. A second prompt arriving during the
    // dispatch therefore already finds the session busy.
    EXPECT_TRUE(data.turn_in_flight);
    EXPECT_TRUE(data.pending_prompts.empty());

    auto queued = admit_acp_prompt(data, "b", std::nullopt);
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, PromptAdmission::Queued);
    // The deadline lies decades ahead, so the refusal comes from the turn in flight and not from
    // elapsed time.
    auto bounded = admit_acp_prompt(data, "c", 4'000'000'000'000);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message(),
              "Send failed: a deadline-bounded ACP dispatch cannot queue behind the turn already in flight");
    // The refused prompt left no trace; only "b" waits.
    EXPECT_EQ(data.pending_prompts, (std::deque<std::string>{"b"}));

    EXPECT_EQ(dump_json(build_prompt_params("ses_9", "hi")),
              R"({"sessionId":"ses_9","prompt":[{"type":"text","text":"hi"}]})");
}

// Sends three prompts at once and ends the first turn in different ways. A stop reason other than
// "cancelled" lets the other two follow one by one, while a cancel or an error drops them.
TEST_F(PromptTurnFixture, HowATurnEndsDecidesWhetherTheQueueMovesOn) {
    struct Case {
        std::string name;
        std::string first_answer;  ///< the "result" or "error" member of the first turn's answer
        bool queue_moves_on;
        // Open permission questions are withdrawn here only when the prompt fails. A turn answered
        // with "cancelled" does not trigger it.
        int permission_cancels;
        char const* first_stop;  ///< the first turn_complete's stop_reason
    };
    std::vector<Case> const cases = {
        {"end_turn", R"("result":{"stopReason":"end_turn"})", true, 0, "end_turn"},
        {"an early end other than a cancel", R"("result":{"stopReason":"max_tokens"})", true, 0, "max_tokens"},
        {"cancelled", R"("result":{"stopReason":"cancelled"})", false, 0, "cancelled"},
        {"a failed prompt", R"("error":{"code":-32000,"message":"boom"})", false, 1, "error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one chat channel, so each remembers where its own events begin.
        std::size_t const mark = shell->events(chat()).size();
        permissions->cancels = 0;
        ASSERT_TRUE(send("one"));
        ASSERT_TRUE(send("two"));
        ASSERT_TRUE(send("three"));
        auto first = next_prompt();
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["params"]["prompt"][0]["text"], "one");
        // The session counts as Connected while a turn runs and returns to Idle only once no
        // prompt is left to send.
        EXPECT_EQ(status(), SessionStatus::Connected);
        answer(*first, c.first_answer);

        // Each following prompt must be answered before the next one can appear, which also proves
        // that "two" goes out before "three".
        if (c.queue_moves_on) {
            for (char const* text : {"two", "three"}) {
                auto next = next_prompt();
                ASSERT_TRUE(next) << text;
                EXPECT_EQ((*next)["params"]["prompt"][0]["text"], text);
                answer(*next, R"("result":{"stopReason":"end_turn"})");
            }
        }
        // The answer may be processed on another thread, so both the flag and the status are
        // polled instead of being read once.
        ASSERT_TRUE(test::eventually([&] { return !state->lock()->turn_in_flight; }, 5s));
        ASSERT_TRUE(test::eventually([&] { return status() == SessionStatus::Idle; }, 5s));
        // Checked only after the turn has settled, so a prompt wrongly released by its end would
        // already be on its way.
        EXPECT_FALSE(next_prompt(100ms)) << "nothing else is sent";
        EXPECT_TRUE(state->lock()->pending_prompts.empty());
        EXPECT_EQ(permissions->cancels, c.permission_cancels);

        std::vector<std::string> ends;
        for (auto const& e : chat_since(mark))
            if (e["type"] == "turn_complete") ends.push_back(e["stop_reason"].get<std::string>());
        // Dropped prompts get no turn_complete of their own: three ends when the queue moves on,
        // otherwise only that of the first turn.
        ASSERT_EQ(ends.size(), c.queue_moves_on ? 3u : 1u);
        EXPECT_EQ(ends[0], c.first_stop);
    }
}

// Covers failures before the agent ever sees the prompt. The caller gets an error, and the session
// must still return to Idle with its claim and queue cleared, or later prompts would wait behind a
// turn that never ends.
TEST_F(PromptTurnFixture, APromptTheAgentCannotBeSentClosesItsTurnAndDropsTheQueue) {
    struct Case {
        std::string name;
        bool close_transport;
        // In Unix milliseconds, like unix_millis().
        std::optional<std::int64_t> deadline_ms;
        std::string caller_error;
        std::string process_error;
    };
    // The caller's text and the chat's text differ for the same failure, so both are listed. The
    // deadline 60'000 ms ahead leaves a full minute, so that row must report the transport; the
    // one 1 ms back has passed before the dispatch begins.
    std::vector<Case> const cases = {
        {"transport closed", true, std::nullopt,
         "Send failed: session/prompt enqueue failed: transport closed before send",
         "session/prompt was not enqueued: transport closed before send"},
        {"transport closed before a deadline that still holds", true, unix_millis() + 60'000,
         "Send failed: session/prompt enqueue failed: transport closed before send",
         "session/prompt was not enqueued: transport closed before send"},
        {"deadline already past", false, unix_millis() - 1,
         "Orchestration effect deadline elapsed before provider enqueue",
         "session/prompt was not enqueued: request was cancelled"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const mark = shell->events(chat()).size();
        permissions->cancels = 0;
        if (c.close_transport) queue->close();
        {
            // A turn already claimed, with a prompt waiting behind it.
            auto guard = state->lock();
            guard->turn_in_flight = true;
            guard->pending_prompts = {"waiting"};
        }
        // Skips admission, because the claim it would make was set by hand above.
        auto sent = dispatch_claimed_prompt(dispatch(), "now", c.deadline_ms);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), c.caller_error);
        // Read without waiting: the events must already be in the channel when the failed dispatch
        // returns.
        auto events = chat_since(mark);
        // Exactly two, the error first and then the turn's end. The dropped "waiting" prompt adds
        // no event.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["type"], "process_error");
        EXPECT_EQ(events[0]["error"], c.process_error);
        EXPECT_EQ(events[1]["type"], "turn_complete");
        EXPECT_EQ(events[1]["stop_reason"], "error");
        EXPECT_FALSE(state->lock()->turn_in_flight);
        EXPECT_TRUE(state->lock()->pending_prompts.empty());
        EXPECT_EQ(status(), SessionStatus::Idle);
        EXPECT_EQ(permissions->cancels, 1);
        // The request must not stay registered, since no answer can arrive to remove it.
        EXPECT_TRUE(client.inner().pending.lock()->waiting.empty());
    }
}

}  // namespace
}  // namespace ravel::agents::acp
