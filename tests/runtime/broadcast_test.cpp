/*
 * Tests a bus that offers each published value to the subscribers present at that moment. Each
 * reads through a bounded backlog from the point where it joined; one that falls too far behind
 * gets an error with the number lost and then resumes at the oldest value kept. Closing stops
 * publishing but leaves the backlog readable. The last test checks this bookkeeping with threads.
 */
#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastError::Kind;

// Counts its copies and moves through a counter it points to.
struct Probe {
    explicit Probe(int* copies) : copies(copies) {}
    Probe(Probe const& o) : copies(o.copies) { ++*copies; }
    Probe(Probe&& o) noexcept : copies(o.copies) { ++*copies; }
    Probe& operator=(Probe const& o) {
        copies = o.copies;
        ++*copies;
        return *this;
    }
    Probe& operator=(Probe&& o) noexcept {
        copies = o.copies;
        ++*copies;
        return *this;
    }
    // Not owned, and touched only on copy or move, so a bus of probes may be destroyed after the
    // counter.
    int* copies;
};

TEST(Broadcast, PublishingWithoutSubscribersDoesNothing) {
    Broadcast<Probe> bus(4);
    int copies = 0;
    Probe p(&copies);
    EXPECT_EQ(bus.publish(p), 0u);
    // With nobody listening the value is not moved from, so p can be published again below.
    EXPECT_EQ(bus.publish(std::move(p)), 0u);
    EXPECT_EQ(copies, 0);
    {
        auto sub = bus.subscribe();
        EXPECT_EQ(bus.publish(p), 1u);
        EXPECT_EQ(copies, 1);
    }
    EXPECT_EQ(bus.publish(p), 0u);
    EXPECT_EQ(copies, 1);
}

TEST(Broadcast, EachSubscriberReadsFromWhereItJoined) {
    Broadcast<int> bus(8);
    auto early = bus.subscribe();
    EXPECT_EQ(bus.publish(1), 1u);
    auto late = bus.subscribe();
    EXPECT_EQ(bus.publish(2), 2u);
    EXPECT_EQ(early.recv(), 1);
    EXPECT_EQ(early.recv(), 2);
    EXPECT_EQ(late.recv(), 2);
    EXPECT_EQ(early.try_recv().error().kind, Kind::Empty);
    EXPECT_EQ(late.recv_until(test::from_now(10ms)).error().kind, Kind::TimedOut);
}

TEST(Broadcast, ASubscriberThatFallsBehindIsToldHowManyItMissed) {
    Broadcast<int> bus(4);
    auto slow = bus.subscribe();
    auto fast = bus.subscribe();
    // Capacity 4 keeps 6 to 9 of the values 0 to 9, so slow has lost six. fast reads after each
    // publish and never lags.
    for (int i = 0; i < 10; ++i) {
        bus.publish(i);
        EXPECT_EQ(fast.recv(), i);
    }
    auto lag = slow.recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, Kind::Lagged);
    EXPECT_EQ(lag.error().missed, 6u);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.recv(), i);
    EXPECT_EQ(slow.try_recv().error().kind, Kind::Empty);
}

TEST(Broadcast, CloseLetsSubscribersDrainThenEnds) {
    auto bus = std::make_unique<Broadcast<int>>(4);
    auto sub = bus->subscribe();
    auto waiting = bus->subscribe();
    bus->publish(1);
    // Leaves waiting with nothing to read, so its next recv can end only through the close,
    // whether or not it is already blocking by then.
    ASSERT_EQ(waiting.recv(), 1);
    std::thread t([&] { EXPECT_EQ(waiting.recv().error().kind, Kind::Closed); });
    bus.reset();  // destroying the bus closes it
    t.join();
    EXPECT_EQ(sub.recv(), 1);
    EXPECT_EQ(sub.recv().error().kind, Kind::Closed);

    Broadcast<int> closed(2);
    auto s = closed.subscribe();
    closed.close();
    // A value published after the close reaches nobody and is not queued, as the next read shows.
    EXPECT_EQ(closed.publish(3), 0u);
    EXPECT_EQ(s.try_recv().error().kind, Kind::Closed);
}

TEST(Broadcast, LastSubscriberLeavingReleasesTheBacklog) {
    Broadcast<std::shared_ptr<int>> bus(4);
    auto value = std::make_shared<int>(1);
    {
        auto sub = bus.subscribe();
        bus.publish(value);
        // One reference is local, the other sits unread in the backlog.
        EXPECT_EQ(value.use_count(), 2);
    }
    EXPECT_EQ(value.use_count(), 1);
}

// One publisher, several subscribers reading concurrently: each sees an
// increasing sequence in which values plus reported losses add up.
TEST(Broadcast, ConcurrentSubscribersAccountForEveryValue) {
    constexpr int kValues = 20000;
    Broadcast<int> bus(64);
    std::vector<Broadcast<int>::Subscriber> subs;
    // Subscribed before the first publish, so all readers start at value 0.
    for (int i = 0; i < 3; ++i) subs.push_back(bus.subscribe());
    std::vector<std::thread> readers;
    std::vector<std::uint64_t> accounted(subs.size(), 0);
    std::vector<int> ordered(subs.size(), 1);  // not vector<bool>: written from several threads
    for (std::size_t i = 0; i < subs.size(); ++i) {
        readers.emplace_back([&, i] {
            // The next value due. A lag moves it on: at 10 with 6 missed, the next value must be
            // 16.
            std::uint64_t expected = 0;
            for (;;) {
                auto r = subs[i].recv();
                if (r) {
                    if (static_cast<std::uint64_t>(*r) != expected) ordered[i] = 0;
                    ++expected;
                } else if (r.error().kind == Kind::Lagged) {
                    expected += r.error().missed;
                } else {
                    break;
                }
            }
            accounted[i] = expected;
        });
    }
    for (int v = 0; v < kValues; ++v) bus.publish(v);
    // Must come before the joins, since only Closed ends the readers' loops.
    bus.close();
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < subs.size(); ++i) {
        EXPECT_TRUE(ordered[i]) << i;
        EXPECT_EQ(accounted[i], static_cast<std::uint64_t>(kValues)) << i;
    }
}

}  // namespace
}  // namespace ravel
