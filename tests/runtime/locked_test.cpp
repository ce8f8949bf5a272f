/*
 * Exercises three wrappers that give access to a value under its lock. Two take a callable and run
 * it on the value, and threads hammer them to show that updates are neither lost nor seen half
 * done. The third returns a movable guard, so its test follows one guard from lock, through a
 * change, to release on another thread.
 */
#include "runtime/locked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ravel {
namespace {

TEST(PlainLocked, EveryOperationSeesTheWholeValue) {
    PlainLocked<std::map<std::string, int>> counts;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) counts.with([](auto& m) { ++m["k"]; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counts.with([](auto const& m) { return m.at("k"); }), 8 * 500);
}

TEST(RwLocked, ReadersNeverSeeAHalfDoneWrite) {
    RwLocked<std::pair<int, int>> pair;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Threads 0 and 3 write, the other four read. The starting pair (0, 0) already
                // satisfies first == -second, so a read before any write passes.
                if (t % 3 == 0) {
                    pair.write([&](auto& p) {
                        p.first = i;
                        p.second = -i;
                    });
                } else if (pair.read([](auto const& p) { return p.first != -p.second; })) {
                    torn = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
}

TEST(AsyncLocked, TheGuardGivesTheValueAndMayBeReleasedOnAnotherThread) {
    AsyncLocked<std::optional<std::string>> slot(std::optional<std::string>("child"));
    auto held = slot.lock();
    EXPECT_EQ(**held, "child");
    EXPECT_FALSE(slot.try_lock());

    // A second user queues behind the holder and sees what it left.
    std::optional<std::string> seen;
    std::thread waiter([&] {
        auto g = slot.lock();
        seen = *g;
    });
    // Empties the optional inside the slot, not the guard: the lock stays held until the next
    // line.
    held->reset();
    std::thread([g = std::move(held)]() mutable { g.unlock(); }).join();
    waiter.join();
    EXPECT_EQ(seen, std::nullopt);

    auto again = slot.try_lock();
    ASSERT_TRUE(again);
    again.unlock();
    EXPECT_FALSE(again);
    EXPECT_TRUE(slot.try_lock());
}

}  // namespace
}  // namespace ravel
