/*
 * Tests the bounded queue between threads and its one-value relative. A full channel blocks, times
 * out or refuses a sender, and a failed send hands the value back with the reason. Closing refuses
 * further sends but lets queued values be received before the end is reported. With oneshot, each
 * half notices when the other is gone.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(Channel, BoundedSendWaitsForRoom) {
    Channel<int> ch(2);
    ASSERT_TRUE(ch.try_send(1));
    ASSERT_TRUE(ch.send(2));
    auto full = ch.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reason, ChannelError::Full);
    EXPECT_EQ(full.error().value, 3);
    auto late = ch.send_until(3, test::from_now(10ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().reason, ChannelError::TimedOut);

    // Whether the sender blocks first or arrives after 1 is taken, 3 still comes out last.
    std::thread sender([&] { EXPECT_TRUE(ch.send(3)); });
    EXPECT_EQ(ch.recv(), 1);
    sender.join();
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), 3);
    // A requested capacity of 0 is raised to 1.
    EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(Channel, CloseDrainsThenEnds) {
    Channel<std::string> ch;
    ASSERT_TRUE(ch.send("a"));
    ASSERT_TRUE(ch.send("b"));
    ch.close();
    auto refused = ch.send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, ChannelError::Closed);
    EXPECT_EQ(refused.error().value, "c");
    EXPECT_EQ(ch.recv(), "a");
    EXPECT_EQ(ch.try_recv(), "b");
    // recv gives only nullopt at the end, while try_recv and recv_until also name the reason.
    EXPECT_EQ(ch.recv(), std::nullopt);
    EXPECT_EQ(ch.try_recv().error(), ChannelError::Closed);
    EXPECT_EQ(ch.recv_until(test::from_now(10ms)).error(), ChannelError::Closed);
}

TEST(Channel, EmptyAndTimedOutAreToldApartFromClosed) {
    Channel<int> ch;
    EXPECT_EQ(ch.try_recv().error(), ChannelError::Empty);
    EXPECT_EQ(ch.recv_until(test::from_now(10ms)).error(), ChannelError::TimedOut);
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
    Channel<int> full(1);
    ASSERT_TRUE(full.send(1));
    Channel<int> empty(1);
    std::optional<SendError<int>> send_error;
    bool receiver_ended = false;
    std::thread sender([&] {
        auto r = full.send(2);
        if (!r) send_error = std::move(r.error());
    });
    std::thread receiver([&] { receiver_ended = !empty.recv().has_value(); });
    // The threads may not have reached their calls yet; a call made after the close ends the same
    // way, so no waiting is needed here.
    full.close();
    empty.close();
    // The joins must precede the checks, since the threads write send_error and receiver_ended as
    // plain variables.
    sender.join();
    receiver.join();
    ASSERT_TRUE(send_error);
    EXPECT_EQ(send_error->reason, ChannelError::Closed);
    EXPECT_EQ(send_error->value, 2);
    EXPECT_TRUE(receiver_ended);
    EXPECT_EQ(full.recv(), 1);  // what was queued before the close is still delivered
}

TEST(Channel, CarriesMoveOnlyValues) {
    Channel<std::unique_ptr<int>> ch(1);
    ASSERT_TRUE(ch.send(std::make_unique<int>(7)));
    auto v = ch.recv();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 7);
}

// Producers and consumers at once: every value arrives exactly once, and each
// consumer sees each producer's values in the order they were sent.
TEST(Channel, ManyProducersManyConsumers) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 3000;
    // Eight slots for 12,000 values make it likely that producers and consumers have to wait for
    // each other.
    Channel<std::pair<int, int>> ch(8);
    // Sized up front, so each consumer can append to its own inner vector without a lock.
    std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            while (auto v = ch.recv()) received[c].push_back(*v);
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send({p, i}));
        });
    }
    // The order matters: closing before the producers finish would refuse their sends, and joining
    // the consumers before the close would wait forever, since recv returns nullopt only once the
    // channel is closed and drained.
    for (auto& t : producers) t.join();
    ch.close();
    for (auto& t : consumers) t.join();

    std::vector<std::vector<int>> count(kProducers, std::vector<int>(kPerProducer, 0));
    for (auto const& got : received) {
        std::map<int, int> last;
        for (auto [p, i] : got) {
            ++count[p][i];
            // Skips the check for a producer's first value: last[p] would start at 0 and reject i
            // = 0.
            if (last.contains(p)) {
                EXPECT_GT(i, last[p]);
            }
            last[p] = i;
        }
    }
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(count[p][i], 1) << p << "/" << i;
}

TEST(Oneshot, DeliversOneValueAcrossThreads) {
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
    EXPECT_EQ(rx.recv(), "answer");
    sender.join();
    EXPECT_EQ(rx.try_recv().error(), ChannelError::Closed);  // used up
}

TEST(Oneshot, DroppedHalvesAreNoticed) {
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_EQ(rx.try_recv().error(), ChannelError::Empty);
        EXPECT_EQ(rx.recv_until(test::from_now(10ms)).error(), ChannelError::TimedOut);
        // The sender dies with the thread's closure; the moved-from tx still in scope does not
        // count as a live one.
        std::thread dropper([tx = std::move(tx)] {});
        dropper.join();
        EXPECT_EQ(rx.recv(), std::nullopt);  // sender gone without an answer
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(rx); }
        // The block above took over the receiver and destroyed it.
        EXPECT_TRUE(tx.is_closed());
        auto r = tx.send(5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), 5);  // the value comes back
    }
}

}  // namespace
}  // namespace ravel
