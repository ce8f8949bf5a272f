#include "agents/emission/event_tap.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app_state/app_state.h"
#include "remote/remote_host.h"
#include "support/fake_shell.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An event whose serialisation is counted, to prove the idle tap never serialises.
struct CountedEvent {
    int value = 0;
    static inline std::atomic<int> serialised{0};
};

}  // namespace
}  // namespace ravel

template <>
struct ravel::json::Writer<ravel::CountedEvent> {
    static Json write(ravel::CountedEvent const& e) {
        ++ravel::CountedEvent::serialised;
        if (e.value < 0) throw std::runtime_error("cannot serialise");
        return Json{{"value", e.value}};
    }
};

namespace ravel {
namespace {

TEST(RemoteEventTap, PublishesOnlyWhileSomebodyListens) {
    test::FakeShell shell;
    CountedEvent::serialised = 0;
    tap_agent_event(shell, "claude-chat-s", CountedEvent{1});  // no application state managed yet
    auto state = std::make_shared<AppState>(nullptr);
    shell.states().manage(state);
    RemoteHost& host = *state->remote_host;
    for (int i = 0; i < 100; ++i) tap_agent_event(shell, "claude-chat-s", CountedEvent{i});
    EXPECT_EQ(CountedEvent::serialised.load(), 0);

    auto sub = host.bus().subscribe();
    tap_agent_event(shell, "codex-chat-abc", CountedEvent{7});
    auto got = sub.receive(Clock::now() + 1s);
    ASSERT_TRUE(std::holds_alternative<RemoteBusEvent>(got));
    EXPECT_EQ(std::get<RemoteBusEvent>(got).channel, "codex-chat-abc");
    EXPECT_EQ(std::get<RemoteBusEvent>(got).payload, Json({{"value", 7}}));

    // A payload that cannot be serialised is dropped; the tap does not fail.
    tap_agent_event(shell, "tool-approval-request", CountedEvent{-1});
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(sub.receive(Clock::now() + 10ms)));

    // The remote-access flag plays no part in tapping.
    EXPECT_FALSE(host.remote_enabled());
    EXPECT_FALSE(host.set_remote_enabled(true));
    EXPECT_TRUE(host.remote_enabled());
}

}  // namespace
}  // namespace ravel
