#include "runtime/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ravel {
namespace {

using namespace std::chrono_literals;

TEST(Notifier, WakeAllReachesEveryEarlierWaiterOnly) {
    Notifier n;
    auto before = n.waiter();
    n.notify_all();
    auto after = n.waiter();
    // Registered before the wake: sees it although it starts waiting later.
    EXPECT_TRUE(before.wait_for(0ms));
    EXPECT_FALSE(after.wait_for(10ms));
    EXPECT_FALSE(after.ready());
}

TEST(Notifier, WakeOneTakesTheOldestWaiterOrLeavesOnePermit) {
    Notifier n;
    {
        auto first = n.waiter();
        auto second = n.waiter();
        n.notify_one();
        EXPECT_TRUE(first.ready());
        EXPECT_FALSE(second.ready());
        n.notify_one();
        EXPECT_TRUE(second.ready());
    }
    // Nobody waiting: one permit is kept (not two).
    n.notify_one();
    n.notify_one();
    auto a = n.waiter();
    auto b = n.waiter();
    EXPECT_TRUE(a.ready());
    EXPECT_FALSE(b.ready());
}

TEST(Notifier, UnobservedWakeOneIsPassedOn) {
    Notifier n;
    auto first = std::make_unique<Notifier::Waiter>(n);
    auto second = n.waiter();
    n.notify_one();  // picks the first
    first.reset();   // gone without looking: the wake moves on
    EXPECT_TRUE(second.ready());
}

TEST(Notifier, StopTokenEndsTheWait) {
    Notifier n;
    std::stop_source stop;
    bool result = true;
    std::thread t([&] {
        auto w = n.waiter();
        result = w.wait(stop.get_token());
    });
    stop.request_stop();
    t.join();
    EXPECT_FALSE(result);

    std::stop_source unused;
    auto w = n.waiter();
    std::thread waker([&] { n.notify_all(); });
    EXPECT_TRUE(w.wait(unused.get_token()));
    waker.join();
}

// The register-check-wait pattern never misses the wake that follows a
// state change, however the threads interleave.
TEST(Notifier, FlagPatternNeverMissesAWake) {
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        Notifier n;
        std::atomic<bool> flag{false};
        std::vector<std::thread> waiters;
        std::atomic<int> timed_out{0};
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                auto w = n.waiter();
                if (flag.load()) return;
                if (!w.wait_for(10s)) ++timed_out;
            });
        }
        flag.store(true);
        n.notify_all();
        for (auto& t : waiters) t.join();
        ASSERT_EQ(timed_out.load(), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace ravel
