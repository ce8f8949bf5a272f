/*
 * Checks a broadcast bus on which each subscriber receives for itself what is sent after it
 * joined. Receiving takes a deadline and yields one of three things: an event, a timeout, or a
 * notice of how many events were lost.
 */
#include <thread>

#include <gtest/gtest.h>

#include "remote/remote_bus.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RemoteBusEvent event(int i) { return {"codex-chat-s1", Json{{"i", i}}}; }

TEST(RemoteEventBus, BroadcastSemantics) {
    RemoteEventBus bus;
    EXPECT_EQ(bus.subscriber_count(), 0u);
    // With no subscriber, send reports false and the event is not kept: a, which joins next,
    // receives event 1 first.
    EXPECT_FALSE(bus.send(event(0)));
    auto a = bus.subscribe();
    {
        auto b = bus.subscribe();
        EXPECT_EQ(bus.subscriber_count(), 2u);
        EXPECT_TRUE(bus.send(event(1)));
        EXPECT_EQ(std::get<RemoteBusEvent>(b.receive(Clock::now() + 1s)), event(1));
    }
    // Leaving the block destroyed b, which ended its subscription.
    EXPECT_EQ(bus.subscriber_count(), 1u);
    EXPECT_TRUE(bus.send(event(2)));
    EXPECT_EQ(std::get<RemoteBusEvent>(a.receive(Clock::now() + 1s)), event(1));
    EXPECT_EQ(std::get<RemoteBusEvent>(a.receive(Clock::now() + 1s)), event(2));
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(a.receive(Clock::now() + 10ms)));

    // A receiver waiting in another thread wakes on a send.
    std::thread sender([&] { bus.send(event(3)); });
    // Passes whether the send comes before or during the wait; the long deadline just bounds a
    // failure.
    auto got = a.receive(Clock::now() + 10s);
    sender.join();
    EXPECT_EQ(std::get<RemoteBusEvent>(got), event(3));
}

TEST(RemoteEventBus, ALaggingSubscriberLosesTheOldestEvents) {
    RemoteEventBus bus;
    auto sub = bus.subscribe();
    // One more event than the bus holds, so exactly event 0 is lost.
    int const total = static_cast<int>(RemoteEventBus::kCapacity) + 1;
    for (int i = 0; i < total; ++i) ASSERT_TRUE(bus.send(event(i)));
    auto first = sub.receive(Clock::now() + 1s);
    ASSERT_TRUE(std::holds_alternative<RemoteEventBus::Lagged>(first));
    EXPECT_EQ(std::get<RemoteEventBus::Lagged>(first).missed, 1u);
    for (int i = 1; i < total; ++i) ASSERT_EQ(std::get<RemoteBusEvent>(sub.receive(Clock::now() + 1s)), event(i));
    // A deadline of now turns the call into a poll, which shows that the queue is empty.
    EXPECT_TRUE(std::holds_alternative<RemoteEventBus::TimedOut>(sub.receive(Clock::now())));
}

}  // namespace
}  // namespace ravel
