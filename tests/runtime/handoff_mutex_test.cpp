#include "runtime/handoff_mutex.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/keyed_mutexes.h"
#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(HandoffMutex, GuardReleasedOnAnotherThread) {
    HandoffMutex m;
    HandoffMutex::Guard g = m.lock();
    EXPECT_TRUE(g.owns_lock());
    EXPECT_FALSE(m.try_lock());
    std::thread other([g = std::move(g)]() mutable { g.unlock(); });
    other.join();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.lock_for(5s));
}

TEST(HandoffMutex, TimedAndTryLockFailWhileHeldAndLeaveNoTrace) {
    HandoffMutex m;
    {
        auto held = m.lock();
        EXPECT_FALSE(m.try_lock());
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.lock_for(20ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
        EXPECT_EQ(m.waiting_count(), 0u);  // the timed-out waiter left the queue
    }
    // The release found no waiter and left the mutex free.
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock());
}

TEST(HandoffMutex, WaitersAreServedInArrivalOrder) {
    HandoffMutex m;
    auto held = m.lock();
    std::mutex log_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            auto g = m.lock();
            std::lock_guard lock(log_mutex);
            order.push_back(i);
        });
        // The next thread starts only once this one is queued.
        ASSERT_TRUE(eventually([&] { return m.waiting_count() == static_cast<std::size_t>(i + 1); }));
    }
    held.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(HandoffMutex, TimedOutWaiterAtTheHeadDoesNotBlockTheNextOne) {
    HandoffMutex m;
    auto held = m.lock();
    std::thread early([&] { EXPECT_FALSE(m.lock_for(30ms)); });
    ASSERT_TRUE(eventually([&] { return m.waiting_count() == 1; }));
    bool later_got_it = false;
    std::thread later([&] { later_got_it = static_cast<bool>(m.lock_for(10s)); });
    ASSERT_TRUE(eventually([&] { return m.waiting_count() == 2; }));
    early.join();
    held.unlock();
    later.join();
    EXPECT_TRUE(later_got_it);
    EXPECT_FALSE(m.is_locked());
}

TEST(HandoffMutex, OwnedGuardKeepsTheMutexAlive) {
    auto m = std::make_shared<HandoffMutex>();
    std::weak_ptr<HandoffMutex> weak = m;
    auto g = HandoffMutex::lock_owned(std::move(m));
    EXPECT_FALSE(weak.expired());
    g.unlock();
    EXPECT_TRUE(weak.expired());
}

// Exclusion under contention, with half of the guards released by another
// thread than the one that locked.
TEST(HandoffMutex, ExcludesUnderContentionWithHandedOffGuards) {
    HandoffMutex m;
    long counter = 0;
    Channel<HandoffMutex::Guard> handoff(1);
    std::thread releaser([&] {
        while (auto g = handoff.recv()) g->unlock();
    });
    constexpr int kThreads = 6;
    constexpr int kRounds = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto g = m.lock();
                ++counter;
                if ((i + t) % 2 == 0) {
                    ASSERT_TRUE(handoff.send(std::move(g)));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    handoff.close();
    releaser.join();
    auto g = m.lock_for(5s);
    ASSERT_TRUE(g);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// Tickets taken on one thread (as the dispatcher lane takes them) and waited
// for on others that start in any order are served in the order they were
// taken; a lock call queued between them keeps its place; some tickets are
// given up unwaited, one of them after its place came up.
TEST(HandoffMutexTicket, ServedInTheOrderTakenWhoeverWaitsFirst) {
    for (int round = 0; round < 50; ++round) {
        auto m = std::make_shared<HandoffMutex>();
        std::mutex log_mutex;
        std::vector<int> order;
        auto note = [&](int i) {
            std::lock_guard lock(log_mutex);
            order.push_back(i);
        };
        std::vector<HandoffMutex::Ticket> tickets;
        for (int i = 0; i < 8; ++i) tickets.push_back(HandoffMutex::reserve_owned(m));
        EXPECT_TRUE(m->is_locked());  // the first place came up at once
        EXPECT_EQ(m->waiting_count(), 7u);
        // A plain lock call queues behind the eight places.
        std::thread plain([&] {
            auto g = m->lock();
            note(100);
        });
        ASSERT_TRUE(eventually([&] { return m->waiting_count() == 8; }));
        std::vector<std::thread> threads;
        for (int i = 7; i >= 0; --i) {
            HandoffMutex::Ticket t = std::move(tickets[static_cast<std::size_t>(i)]);
            if (i == 0 || i == 5) continue;  // given up: dropped here, unwaited
            threads.emplace_back([&, i, t = std::move(t)]() mutable {
                if ((i + round) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                auto g = t.wait();
                EXPECT_TRUE(g.owns_lock());
                EXPECT_FALSE(t.valid());
                note(i);
            });
        }
        for (auto& t : threads) t.join();
        plain.join();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 6, 7, 100})) << "round " << round;
        EXPECT_FALSE(m->is_locked());
        EXPECT_EQ(m->waiting_count(), 0u);
    }
}

TEST(HandoffMutexTicket, InvalidTicketsAndTheOwnedMutex) {
    HandoffMutex::Ticket none;
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.wait().owns_lock());
    none.cancel();

    auto m = std::make_shared<HandoffMutex>();
    std::weak_ptr<HandoffMutex> weak = m;
    auto held = HandoffMutex::lock_owned(m);
    HandoffMutex::Ticket queued = HandoffMutex::reserve_owned(std::move(m));
    EXPECT_TRUE(queued.valid());
    // Moving a queued ticket keeps its place.
    HandoffMutex::Ticket moved = std::move(queued);
    EXPECT_FALSE(queued.valid());
    EXPECT_EQ(weak.lock()->waiting_count(), 1u);
    held.unlock();
    EXPECT_TRUE(weak.lock()->is_locked());  // handed to the ticket's place
    {
        auto g = moved.wait();
        EXPECT_TRUE(g.owns_lock());
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());  // the guard kept the last reference
}

TEST(KeyedMutexes, OneMutexPerKeyAndKeysAreIndependent) {
    KeyedMutexes locks;
    EXPECT_EQ(locks.get("a"), locks.get("a"));
    EXPECT_NE(locks.get("a"), locks.get("b"));
    auto a = locks.lock("a");
    EXPECT_FALSE(locks.try_lock("a"));
    EXPECT_TRUE(locks.try_lock("b"));
    EXPECT_EQ(locks.size(), 2u);
}

TEST(KeyedMutexes, MapLockIsNotHeldWhileAKeyIsAwaited) {
    KeyedMutexes locks;
    auto held = locks.lock("busy");
    std::thread waiter([&] { EXPECT_TRUE(locks.lock_until("busy", std::chrono::steady_clock::now() + 10s)); });
    ASSERT_TRUE(eventually([&] { return locks.get("busy")->waiting_count() == 1; }));
    // With the waiter parked on "busy", other keys are still handed out.
    EXPECT_TRUE(locks.lock_until("other", std::chrono::steady_clock::now() + 2s));
    EXPECT_TRUE(locks.lock_until("new", std::chrono::steady_clock::now() + 2s));
    held.unlock();
    waiter.join();
}

// An entry goes only once no guard, ticket or handed-out pointer holds it:
// dropping a held one would give the next caller a second mutex for the key.
TEST(KeyedMutexes, ForgetDropsAnEntryOnlyWhenNobodyHoldsIt) {
    struct Case {
        char const* name;
        std::function<std::any(KeyedMutexes&)> hold;  // what is held while forget() runs
        bool dropped;
    };
    Case const cases[] = {
        {"nothing held", [](KeyedMutexes& l) { l.get("k"); return std::any{}; }, true},
        {"a guard", [](KeyedMutexes& l) { return std::any{std::make_shared<HandoffMutex::Guard>(l.lock("k"))}; }, false},
        {"a ticket", [](KeyedMutexes& l) { return std::any{std::make_shared<HandoffMutex::Ticket>(l.reserve("k"))}; },
         false},
        {"the pointer", [](KeyedMutexes& l) { return std::any{l.get("k")}; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        KeyedMutexes locks;
        locks.get("other");
        std::any held = c.hold(locks);
        auto const before = locks.get("k").get();
        EXPECT_EQ(locks.forget("k"), c.dropped);
        EXPECT_EQ(locks.size(), c.dropped ? 1u : 2u);
        if (!c.dropped) EXPECT_EQ(locks.get("k").get(), before);  // the holder's mutex is still the key's
        EXPECT_TRUE(locks.forget("never-seen"));
    }
}

TEST(KeyedMutexes, PerKeyExclusionUnderContention) {
    KeyedMutexes locks;
    std::string const keys[] = {"s1", "s2", "s3"};
    long counters[3] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                int k = (i + t) % 3;
                auto g = locks.lock(keys[k]);
                ++counters[k];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counters[0] + counters[1] + counters[2], 6 * 500);
    EXPECT_EQ(counters[0], 1000);
}

}  // namespace
}  // namespace ravel
