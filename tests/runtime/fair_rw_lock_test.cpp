/*
 * Tests a reader-writer lock that serves waiters in arrival order: readers next to each other
 * enter together, writers alone. Guards hold the lock until unlock() or destruction and convert to
 * false when an attempt fails. Starting a thread does not mean it is queued, so the tests watch
 * waiting_count() before taking the next step.
 */
#include "runtime/fair_rw_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(FairRwLock, ReadersShareAndWritersExclude) {
    FairRwLock l;
    {
        auto r1 = l.read();
        auto r2 = l.try_read();
        EXPECT_TRUE(r2);
        EXPECT_EQ(l.reader_count(), 2u);
        EXPECT_FALSE(l.try_write());
        EXPECT_FALSE(l.write_until(test::from_now(10ms)));
    }
    {
        auto w = l.try_write();
        ASSERT_TRUE(w);
        EXPECT_FALSE(l.try_read());
        EXPECT_FALSE(l.try_write());
        EXPECT_FALSE(l.read_until(test::from_now(10ms)));
    }
    // The writer and the reader that timed out must have left the queue.
    EXPECT_EQ(l.waiting_count(), 0u);
    EXPECT_TRUE(l.try_write());
}

TEST(FairRwLock, WaitingWriterHoldsBackNewReaders) {
    FairRwLock l;
    auto r1 = l.read();
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        // The generous limit makes a broken lock fail the test instead of hanging it.
        auto w = l.write_until(test::from_now(10s));
        EXPECT_TRUE(w);
        writer_in = true;
    });
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 1; }));
    // A reader arriving after the writer waits, although only readers hold the lock.
    EXPECT_FALSE(l.try_read());
    EXPECT_FALSE(l.read_until(test::from_now(20ms)));
    EXPECT_FALSE(writer_in);
    r1.unlock();
    writer.join();
    EXPECT_TRUE(writer_in);
    EXPECT_TRUE(l.try_read());
}

// Queue: R1, R2, W2, R3 behind a writer. On release R1 and R2 enter together,
// then W2 alone, then R3.
TEST(FairRwLock, ServesTheQueueInArrivalOrder) {
    FairRwLock l;
    auto w1 = l.write();
    // R1 and R2 write to the log while both hold the read lock, so l alone cannot guard it.
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto note = [&](std::string what) {
        std::lock_guard lock(log_mutex);
        log.push_back(std::move(what));
    };
    auto seen = [&](std::string const& what) {
        std::lock_guard lock(log_mutex);
        return std::find(log.begin(), log.end(), what) != log.end();
    };
    std::vector<std::thread> threads;
    auto queue_reader = [&](std::string name, bool wait_for_partner) {
        // name and wait_for_partner are copied because they end with this call while the thread
        // runs on; what is captured by reference lasts until the joins.
        threads.emplace_back([&, name, wait_for_partner] {
            auto r = l.read();
            note(name);
            // R1 and R2 must hold the lock at the same time.
            if (wait_for_partner) {
                EXPECT_TRUE(eventually([&] { return seen("R1") && seen("R2"); }));
            }
        });
    };
    queue_reader("R1", true);
    // Each waiter must be queued before the next starts, or the arrival order would be left to the
    // scheduler.
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 1; }));
    queue_reader("R2", true);
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 2; }));
    threads.emplace_back([&] {
        auto w = l.write();
        note("W2");
    });
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 3; }));
    queue_reader("R3", false);
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 4; }));
    w1.unlock();
    for (auto& t : threads) t.join();
    ASSERT_EQ(log.size(), 4u);
    // R1 and R2 may log in either order, so only the last two places are fixed.
    EXPECT_EQ((std::vector<std::string>{log[2], log[3]}), (std::vector<std::string>{"W2", "R3"}));
}

TEST(FairRwLock, WriterGivingUpAtTheHeadLetsTheReadersBehindItIn) {
    FairRwLock l;
    auto r1 = l.read();
    // The writer must still be waiting when the reader queues, hence 300ms. Nobody unlocks after
    // it gives up, so its leaving must itself let the reader in.
    std::thread writer([&] { EXPECT_FALSE(l.write_until(test::from_now(300ms))); });
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 1; }));
    bool reader_in = false;
    std::thread reader([&] { reader_in = static_cast<bool>(l.read_until(test::from_now(10s))); });
    ASSERT_TRUE(eventually([&] { return l.waiting_count() == 2; }));
    writer.join();
    reader.join();  // r1 is still held: the reader joined it
    EXPECT_TRUE(reader_in);
}

TEST(FairRwLock, GuardsTravelAndOwnedGuardsKeepTheLockAlive) {
    auto l = std::make_shared<FairRwLock>();
    std::weak_ptr<FairRwLock> weak = l;
    auto w = FairRwLock::write_owned(l);
    // The guard is released on a thread other than the one that took it, which a std::mutex would
    // not allow.
    std::thread([w = std::move(w)]() mutable { w.unlock(); }).join();
    EXPECT_FALSE(l->is_write_locked());
    // Moving l in leaves the guard as sole owner, so unlock() also destroys the lock although r is
    // still in scope.
    auto r = FairRwLock::read_owned(std::move(l));
    EXPECT_FALSE(weak.expired());
    r.unlock();
    EXPECT_TRUE(weak.expired());
}

TEST(FairRwLock, ReadersNeverSeeAHalfDoneWrite) {
    FairRwLock l;
    long a = 0;
    long b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto g = l.write();
                // Between the two increments a and b differ, which is what a reader let in too
                // early would see.
                ++a;
                ++b;
            }
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto g = l.read();
                if (a != b) torn = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
    // Two writers with 500 rounds each; a lost increment would give less.
    EXPECT_EQ(a, 1000);
}

}  // namespace
}  // namespace ravel
