#include "app_state/startup_recovery.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ravel {
namespace {

using namespace std::chrono_literals;

TEST(StartupRecovery, OnlyTheFirstMarkCountsAndTheFlagStays) {
    StartupRecovery r;
    EXPECT_FALSE(r.is_complete());
    EXPECT_FALSE(r.wait_for(1ms));
    EXPECT_TRUE(r.mark_complete());
    EXPECT_FALSE(r.mark_complete());
    EXPECT_TRUE(r.is_complete());
    EXPECT_TRUE(r.wait_for(0ms));
    r.wait();  // returns at once
}

TEST(StartupRecovery, EveryWaiterWakesAndOnlyOneMarkerWins) {
    // Waiters and markers start together many times over: a wake that slips
    // between a waiter's check and its wait would leave that waiter hanging
    // until its deadline.
    for (int round = 0; round < 100; ++round) {
        StartupRecovery r;
        std::atomic<int> woke{0}, won{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                if (r.wait_for(10s)) ++woke;
            });
        threads.emplace_back([&] { r.wait(); ++woke; });
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                if (r.mark_complete()) ++won;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(woke.load(), 5) << "round " << round;
        ASSERT_EQ(won.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace ravel
