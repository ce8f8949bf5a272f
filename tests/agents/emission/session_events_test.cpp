/*
 * Checks the route of a session event through emit_session_event: the orchestration observer sees
 * it first, then the review gates are offered it, and what neither takes goes to the front end.
 * The call returns true when a gate consumed the event or the observer staged it, and false when
 * it was emitted. A staged terminal event is finished on another thread: terminalize, then the
 * announcements, then the gates or the front end. FakeObserver holds terminalize back until
 * release(), so a test has to call that before it waits for the deferred result.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "agents/emission/session_events.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"

namespace ravel {

// The staged record of a managed turn, as the fake observer makes it.
class ManagedAgentTerminalStage {
public:
    std::string session_id;
};

namespace agents {
namespace {

using namespace std::chrono_literals;

// Review gates subscribed to a set of sessions; records what they receive.
class FakeReviewGates final : public ReviewGateEventRegistry {
public:
    explicit FakeReviewGates(std::set<std::string> subscribed) : subscribed_(std::move(subscribed)) {}
    // Every offer is noted before the subscription check, so offered also lists refused sessions,
    // while received holds only what was consumed. The mutex is needed because a deferred terminal
    // event can be offered from another thread than the test's.
    bool publish(std::string const& session_id, Json event) override {
        std::scoped_lock l(m_);
        offered.push_back(session_id);
        if (!subscribed_.contains(session_id)) return false;
        received.push_back(std::move(event));
        return true;
    }
    std::vector<std::string> offered_sessions() {
        std::scoped_lock l(m_);
        return offered;
    }
    std::vector<Json> received_events() {
        std::scoped_lock l(m_);
        return received;
    }

private:
    std::mutex m_;
    std::set<std::string> subscribed_;
    std::vector<std::string> offered;
    std::vector<Json> received;
};

// Orchestration: sessions in `managed` are orchestration-managed; their
// terminal events are staged. terminalize waits until released.
class FakeObserver final : public ManagedAgentEventObserver {
public:
    // Tests write this and the next two fields without the mutex, so they must be set before the
    // first event is emitted.
    std::set<std::string> managed;
    std::optional<std::string> observe_error;
    std::expected<std::vector<Json>, std::string> announce = std::vector<Json>{};

    StageAnswer observe_and_stage_managed_agent_event(AppState&, std::string const& session_id, Json const& event) override {
        std::scoped_lock l(m_);
        // Noted before the error check, so an observer that fails still counts as having seen the
        // event.
        observed.push_back(session_id);
        if (observe_error) return StageAnswer::failed(*observe_error);
        std::string type = event.value("type", "");
        // Both conditions must hold: a text delta of managed session m1 and a turn_complete of
        // unmanaged u1 both fall through to not_staged.
        if (managed.contains(session_id) && (type == "turn_complete" || type == "process_exited")) {
            auto stage = std::make_shared<ManagedAgentTerminalStage>();
            stage->session_id = session_id;
            return StageAnswer::staged(stage);
        }
        return StageAnswer::not_staged();
    }

    std::expected<std::vector<Json>, std::string> terminalize_managed_agent_terminal_stage(
        AppState&, std::shared_ptr<ManagedAgentTerminalStage> stage) override {
        std::unique_lock l(m_);
        // The wait gives up the mutex, so observe calls for other events go on while a
        // terminalization is held. It has no timeout, and released_ is never set back, so one
        // release() lets every later call through.
        cv_.wait(l, [&] { return released_; });
        terminalized.push_back(stage->session_id);
        return announce;
    }

    void release() {
        {
            std::scoped_lock l(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::vector<std::string> terminalized_sessions() {
        std::scoped_lock l(m_);
        return terminalized;
    }
    std::vector<std::string> observed_sessions() {
        std::scoped_lock l(m_);
        return observed;
    }

private:
    std::vector<std::string> terminalized;
    std::vector<std::string> observed;

    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

struct EmissionTest : ::testing::Test {
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "emit"}};
    CommandContext app{shell, pool};
    std::shared_ptr<AppState> state = std::make_shared<AppState>(nullptr);
    std::shared_ptr<FakeObserver> observer = std::make_shared<FakeObserver>();

    void manage_all() {
        shell.states().manage(state);
        shell.states().manage<ManagedAgentEventObserver>(observer);
    }
    ~EmissionTest() override {
        // Must come before shutdown: a test that ended early may have left a task waiting in
        // terminalize, and that wait ends only with release().
        observer->release();
        pool.shutdown();
    }
};

NormalizedEvent turn_complete(std::string sid) { return {AgentId::Codex, std::move(sid), event::TurnComplete{}}; }

TEST_F(EmissionTest, UnconsumedEventsReachTheFrontEndInCallOrderOnTheChosenChannel) {
    manage_all();
    for (int i = 0; i < 50; ++i) {
        NormalizedEvent e{AgentId::Codex, "s1", event::TextDelta{std::to_string(i)}};
        auto r = emit_session_event(app, channel_for(e), e);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
    }
    // ToolProgress is the case that channel_for sends to the activity channel rather than the chat
    // one; it must still arrive last, at index 50.
    NormalizedEvent tool{AgentId::Codex, "s1", event::ToolProgress{"t1", "Bash", 1.0, {}}};
    ASSERT_TRUE(emit_session_event(app, channel_for(tool), tool));
    auto got = shell.events();
    ASSERT_EQ(got.size(), 51u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[i].name, "codex-chat-s1");
        EXPECT_EQ(got[i].payload["text"], std::to_string(i));
    }
    EXPECT_EQ(got[50].name, "codex-activity-s1");
    EXPECT_EQ(dump_json(got[50].payload), dump_json(to_json(tool)));
    EXPECT_EQ(observer->observed_sessions().size(), 51u);
}

TEST_F(EmissionTest, TheSessionKeyIsTheFirstStringAmongTheKnownKeys) {
    auto gates = std::make_shared<FakeReviewGates>(std::set<std::string>{"s2", "s3"});
    state->review_gate_sinks = gates;
    manage_all();
    struct Case {
        Json payload;
        std::string_view attributed;
    };
    // 5 is no string, so session_id is passed over for sessionId; requestId is no session key at
    // all. With two strings present, wexel_session_id wins over wexelSessionId and session_id over
    // sessionId.
    Case const cases[] = {
        {Json{{"session_id", 5}, {"sessionId", "s2"}}, "s2"},
        {Json{{"requestId", "r1"}, {"wexelSessionId", "s3"}}, "s3"},
        {Json{{"wexel_session_id", "s9"}, {"wexelSessionId", "s3"}}, "s9"},
        {Json{{"session_id", "s1"}, {"sessionId", "s2"}}, "s1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.attributed);
        EXPECT_EQ(session_key_of(c.payload), std::string(c.attributed));
        auto r = emit_session_event(app, "tool-approval-request", c.payload);
        ASSERT_TRUE(r);
        // Only s2 and s3 are subscribed, so the first two payloads are consumed; s9 and s1 are
        // offered, refused and emitted, which leaves the two events counted below.
        bool const consumed = c.attributed == "s2" || c.attributed == "s3";
        EXPECT_EQ(*r, consumed);
        EXPECT_EQ(gates->offered_sessions().back(), c.attributed);
    }
    // Consumed events never reach the front end.
    auto got = shell.events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload["wexel_session_id"], "s9");
    EXPECT_EQ(got[1].payload["session_id"], "s1");
}

TEST_F(EmissionTest, PayloadsWithoutASessionOrWithoutStateBypassTheOffers) {
    auto gates = std::make_shared<FakeReviewGates>(std::set<std::string>{"s1"});
    state->review_gate_sinks = gates;

    // No AppState managed yet: emitted directly.
    ASSERT_FALSE(emit_session_event(app, "codex-chat-s1", turn_complete("s1")).value());
    // The emission above had to come first: its session s1 is subscribed, yet without a managed
    // AppState no gate is reached.
    shell.states().manage(state);
    shell.states().manage<ManagedAgentEventObserver>(observer);
    // An array, a bare string and an object without a session key give no session, so neither the
    // observer nor the gates are asked.
    ASSERT_FALSE(emit_session_event(app, "codex-chat-s1", Json::array({1, 2})).value());
    ASSERT_FALSE(emit_session_event(app, "codex-chat-s1", Json("text")).value());
    ASSERT_FALSE(emit_session_event(app, "codex-chat-s1", Json{{"no_session", true}}).value());
    EXPECT_TRUE(gates->offered_sessions().empty());
    EXPECT_TRUE(observer->observed_sessions().empty());
    EXPECT_EQ(shell.events().size(), 4u);
}

TEST_F(EmissionTest, AnIllegalEventNameEmitsNothing) {
    manage_all();
    // The space in the session id ends up in the channel name, which the check on event names
    // rejects; the error quotes the whole name.
    auto r = emit_session_event(app, chat_channel(AgentId::Grok, "bad id"), NormalizedEvent{AgentId::Grok, "bad id", event::TextDelta{"x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: grok-chat-bad id");
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(EmissionTest, AStagedTerminalEventIsDeliveredAfterTheOrchestrationEvents) {
    observer->managed = {"m1"};
    observer->announce = std::vector<Json>{Json{{"kind", "step"}, {"n", 1}}, Json{{"kind", "run"}, {"n", 2}}};
    manage_all();
    auto r = emit_session_event(app, "codex-chat-m1", turn_complete("m1"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);  // deferred: nothing emitted yet
    // Events of other sessions and non-terminal events of the managed one go on at once.
    ASSERT_FALSE(emit_session_event(app, "codex-chat-m1", NormalizedEvent{AgentId::Codex, "m1", event::TextDelta{"x"}}).value());
    ASSERT_FALSE(emit_session_event(app, "codex-chat-u1", turn_complete("u1")).value());
    // This count is stable because terminalize is still waiting for release(); the two events here
    // take indexes 0 and 1.
    EXPECT_EQ(shell.events().size(), 2u);

    observer->release();
    ASSERT_TRUE(shell.wait_for_events(5));
    auto got = shell.events();
    EXPECT_EQ(got[2].name, "orchestration-run-event");
    EXPECT_EQ(got[2].payload["n"], 1);
    EXPECT_EQ(got[3].name, "orchestration-run-event");
    EXPECT_EQ(got[3].payload["n"], 2);
    EXPECT_EQ(got[4].name, "codex-chat-m1");
    EXPECT_EQ(got[4].payload["type"], "turn_complete");
}

TEST_F(EmissionTest, ADeferredTerminalEventConsumedByAReviewGateOrFailedTerminalizationIsNotEmitted) {
    auto gates = std::make_shared<FakeReviewGates>(std::set<std::string>{"review1"});
    state->review_gate_sinks = gates;
    observer->managed = {"review1", "m2"};
    observer->announce = std::vector<Json>{Json{{"n", 1}}};
    manage_all();
    // Released up front, so terminalize does not block and the whole deferred path runs without
    // further steps from the test.
    observer->release();

    ASSERT_TRUE(emit_session_event(app, "codex-chat-review1",
                                   NormalizedEvent{AgentId::Codex, "review1", event::ProcessExited{0, {}, 5}})
                    .value());
    // This waits for the announcement only. The gate is offered the terminal event afterwards,
    // perhaps not yet when this returns, hence the poll that follows.
    ASSERT_TRUE(shell.wait_for_events(1));
    // The orchestration event goes out; the terminal event went to the gate.
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (gates->received_events().empty() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    auto received = gates->received_events();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["type"], "process_exited");
    EXPECT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "orchestration-run-event");
}

TEST_F(EmissionTest, FailedTerminalizationWithholdsTheTerminalEvent) {
    observer->managed = {"m3"};
    // The fake notes the session before it returns this error, so the test can poll
    // terminalized_sessions; no event will come for it to wait on.
    observer->announce = std::unexpected(std::string("ledger write failed"));
    manage_all();
    observer->release();
    ASSERT_TRUE(emit_session_event(app, "codex-chat-m3", turn_complete("m3")).value());
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (observer->terminalized_sessions().empty() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(observer->terminalized_sessions().size(), 1u);
    // A later event of another session shows the pool has moved on.
    ASSERT_FALSE(emit_session_event(app, "codex-chat-x", turn_complete("x")).value());
    for (auto const& e : shell.events()) EXPECT_NE(e.name, "codex-chat-m3");
}

TEST_F(EmissionTest, AnObserverErrorDoesNotStopTheEvent) {
    auto gates = std::make_shared<FakeReviewGates>(std::set<std::string>{});
    state->review_gate_sinks = gates;
    observer->observe_error = "attestation store unavailable";
    manage_all();
    auto r = emit_session_event(app, "codex-chat-s1", turn_complete("s1"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // The failed observation neither ends the call nor stages anything: the gates are still
    // offered s1, refuse it, and the event is emitted.
    EXPECT_EQ(gates->offered_sessions(), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(EmissionTest, ConcurrentEmittersEachKeepTheirOwnOrder) {
    manage_all();
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string sid = "s" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                NormalizedEvent e{AgentId::OpenCode, sid, event::TextDelta{std::to_string(i)}};
                EXPECT_TRUE(emit_session_event(app, channel_for(e), e));
            }
        });
    }
    for (auto& t : threads) t.join();
    auto got = shell.events();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    // The threads' events interleave freely in got, so only the order within a session is checked.
    // next starts each session at 0 and expects its texts to run 0, 1, 2 up to 199.
    std::map<std::string, int> next;
    for (auto const& e : got) {
        std::string sid = e.payload["session_id"];
        EXPECT_EQ(e.name, "opencode-chat-" + sid);
        EXPECT_EQ(e.payload["text"], std::to_string(next[sid]++));
    }
}

}  // namespace
}  // namespace agents
}  // namespace ravel
