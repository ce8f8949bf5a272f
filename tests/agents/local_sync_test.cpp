/*
 * Drives AsyncMutex, FairRwLock and Notifier from several threads and checks who gets in, in what
 * order, and who is woken. The ordering tests hold a guard, let threads queue behind it, confirm
 * the queue length and only then release, so the outcome does not hang on scheduling. The load
 * tests instead count holders inside the lock and flag an overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agents/local_sync.h"

namespace ravel::local_sync {
namespace {

using namespace std::chrono_literals;

// Waits (with a deadline) until pred holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
    auto const end = std::chrono::steady_clock::now() + limit;
    // pred is tested before the deadline, so it runs at least once even with a limit of zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndGuardsMayMoveBetweenThreads) {
    AsyncMutex m;
    // Held until all five waiters are queued; otherwise an early one could get the lock before the
    // rest arrive.
    auto held = m.lock();
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            // g lives until the lambda ends, so the push happens under the lock and order records
            // the sequence of grants.
            auto g = m.lock();
            std::scoped_lock l(order_mutex);
            order.push_back(i);
        });
        // Each waiter queues before the next one starts.
        ASSERT_TRUE(eventually([&] { return m.queued() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_FALSE(m.try_lock());
    // Released on another thread than the one that locked.
    std::thread([g = std::move(held)]() mutable { g.release(); }).join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, TimedLockGivesUpAndLeavesTheQueue) {
    AsyncMutex m;
    auto held = m.lock();
    EXPECT_FALSE(m.try_lock_for(20ms));
    // A waiter that timed out must leave no entry behind, or a later release could be meant for a
    // caller that has gone.
    EXPECT_EQ(m.queued(), 0u);
    held.release();
    EXPECT_TRUE(m.try_lock_for(20ms));
}

TEST(AsyncMutex, ManyThreadsExcludeEachOther) {
    auto m = std::make_shared<AsyncMutex>();
    // These are plain ints on purpose: the mutex under test is their only protection, so a failure
    // to exclude can show up as a lost increment below 16 * 500 = 8000.
    int inside = 0;
    int counter = 0;
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto g = AsyncMutex::lock_owned(m);
                if (++inside != 1) overlap = true;
                ++counter;
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 16 * 500);
}

TEST(FairRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
    FairRwLock lock;
    auto r1 = lock.read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r2);
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        auto w = lock.write();
        wrote = true;
    });
    ASSERT_TRUE(eventually([&] { return lock.queued() == 1; }));
    EXPECT_FALSE(wrote);
    // A reader arriving after the waiting writer does not overtake it.
    EXPECT_FALSE(lock.try_read());
    std::atomic<bool> late_read{false};
    std::thread late_reader([&] {
        auto r = lock.read();
        late_read = true;
        // The writer sets wrote while it still holds the lock, so a reader queued behind it must
        // see true.
        EXPECT_TRUE(wrote);
    });
    ASSERT_TRUE(eventually([&] { return lock.queued() == 2; }));
    // Both readers have to let go before the writer can enter; the late reader follows it.
    r1.release();
    r2->release();
    writer.join();
    late_reader.join();
    EXPECT_TRUE(late_read);
    EXPECT_TRUE(lock.try_write());
}

TEST(FairRwLock, WritersExcludeReadersAndEachOtherUnderLoad) {
    auto lock = std::make_shared<FairRwLock>();
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Shifting by t makes threads write in different rounds. Each writes in 75 of its
                // 300 rounds, which gives 900 writes and 2700 reads in all.
                if ((t + i) % 4 == 0) {
                    auto w = FairRwLock::write_owned(lock);
                    // Each side counts itself before looking at the other count, so when two
                    // holders overlap the later one sees the earlier.
                    if (++writers != 1 || readers != 0) broken = true;
                    --writers;
                } else {
                    auto r = FairRwLock::read_owned(lock);
                    ++readers;
                    if (writers != 0) broken = true;
                    --readers;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken);
}

TEST(Notifier, AWaiterRegisteredBeforeTheWakeNeverMissesIt) {
    Notifier n;
    auto early = n.notified();
    n.notify_all();  // lands before the waiter starts waiting
    EXPECT_TRUE(early.wait_for(5s));
    auto late = n.notified();  // registered after the wake: not woken by it
    EXPECT_FALSE(late.wait_for(10ms));

    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    std::vector<Notifier::Waiter> registered;
    // All sixteen are registered before the wake, so a thread that starts waiting only after
    // notify_all still counts.
    for (int i = 0; i < 16; ++i) registered.push_back(n.notified());
    for (auto& w : registered) {
        threads.emplace_back([&woken, w]() mutable {
            if (w.wait_for(5s)) ++woken;
        });
    }
    n.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, 16);
}

}  // namespace
}  // namespace ravel::local_sync
