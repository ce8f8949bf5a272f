#include <thread>

#include <gtest/gtest.h>

#include "platform/shell.h"
#include "remote/event_tap.h"
#include "remote/remote_bus.h"
#include "remote/remote_host.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A shell that only holds managed states.
class StateOnlyShell final : public Shell {
public:
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    void emit(std::string_view, Json const&) override {}
    void run_on_main(std::function<void()> fn) override { fn(); }
    void set_menu(std::vector<MenuItem>) override {}
    bool update_menu_item(std::string_view, bool, std::optional<std::string>) override { return false; }
    bool has_menu() const override { return false; }
    bool open_external(std::string const&) override { return false; }
    std::vector<std::string> file_dialog(FileDialogRequest const&) override { return {}; }
    bool message_dialog(std::string const&, std::string const&, bool) override { return false; }
    void request_exit(int) override {}
    void restart() override {}
    void set_invocation_handler(std::function<void(Invocation)>) override {}
    int run(std::function<void(RunEvent)>) override { return 0; }
    std::string app_data_dir() const override { return {}; }
    std::string app_log_dir() const override { return {}; }
};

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

RemoteBusEvent event(int i) { return {"codex-chat-s1", Json{{"i", i}}}; }

TEST(RemoteEventBus, BroadcastSemantics) {
    RemoteEventBus bus;
    EXPECT_EQ(bus.subscriber_count(), 0u);
    EXPECT_FALSE(bus.send(event(0)));
    auto a = bus.subscribe();
    {
        auto b = bus.subscribe();
        EXPECT_EQ(bus.subscriber_count(), 2u);
        EXPECT_TRUE(bus.send(event(1)));
        EXPECT_EQ(std::get<RemoteBusEvent>(b.receive(Clock::now() + 1s)), event(1));
    }
    EXPECT_EQ(bus.subscriber_count(), 1u);
    EXPECT_TRUE(bus.send(event(2)));
    EXPECT_EQ(std::get<RemoteBusEvent>(a.receive(Clock::now() + 1s)), event(1));
    EXPECT_EQ(std::get<RemoteBusEvent>(a.receive(Clock::now() + 1s)), event(2));
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(a.receive(Clock::now() + 10ms)));

    // A receiver waiting in another thread wakes on a send.
    std::thread sender([&] { bus.send(event(3)); });
    auto got = a.receive(Clock::now() + 10s);
    sender.join();
    EXPECT_EQ(std::get<RemoteBusEvent>(got), event(3));
}

TEST(RemoteEventBus, ALaggingSubscriberLosesTheOldestEvents) {
    RemoteEventBus bus;
    auto sub = bus.subscribe();
    int const total = static_cast<int>(RemoteEventBus::kCapacity) + 1;
    for (int i = 0; i < total; ++i) ASSERT_TRUE(bus.send(event(i)));
    auto first = sub.receive(Clock::now() + 1s);
    ASSERT_TRUE(std::holds_alternative<RemoteEventBus::Lagged>(first));
    EXPECT_EQ(std::get<RemoteEventBus::Lagged>(first).missed, 1u);
    for (int i = 1; i < total; ++i) ASSERT_EQ(std::get<RemoteBusEvent>(sub.receive(Clock::now() + 1s)), event(i));
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(sub.receive(Clock::now())));
}

TEST(RemoteEventTap, PublishesOnlyWhileSomebodyListens) {
    StateOnlyShell shell;
    CountedEvent::serialised = 0;
    tap_agent_event(shell, "claude-chat-s", CountedEvent{1});  // no host managed yet
    auto host = std::make_shared<RemoteHost>();
    shell.states().manage(host);
    for (int i = 0; i < 100; ++i) tap_agent_event(shell, "claude-chat-s", CountedEvent{i});
    EXPECT_EQ(CountedEvent::serialised.load(), 0);

    auto sub = host->bus().subscribe();
    tap_agent_event(shell, "codex-chat-abc", CountedEvent{7});
    auto got = sub.receive(Clock::now() + 1s);
    ASSERT_TRUE(std::holds_alternative<RemoteBusEvent>(got));
    EXPECT_EQ(std::get<RemoteBusEvent>(got).channel, "codex-chat-abc");
    EXPECT_EQ(std::get<RemoteBusEvent>(got).payload, Json({{"value", 7}}));

    // A payload that cannot be serialised is dropped; the tap does not fail.
    tap_agent_event(shell, "tool-approval-request", CountedEvent{-1});
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(sub.receive(Clock::now() + 10ms)));

    // The remote-access flag plays no part in tapping.
    EXPECT_FALSE(host->remote_enabled());
    EXPECT_FALSE(host->set_remote_enabled(true));
    EXPECT_TRUE(host->remote_enabled());
}

}  // namespace
}  // namespace ravel
