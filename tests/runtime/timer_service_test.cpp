/*
 * Checks timers whose callbacks run on a task pool, and a sleep that a stop token can cut short.
 * Most tests count runs in atomics, wait for a count to be reached, then cancel or destroy the
 * service and compare. To show that something did not run, they arm a later timer as a marker and
 * look at the counters once it has fired. Callbacks capture locals by reference, so those locals
 * must outlive the runs.
 */
#include "runtime/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Gate;

struct TimerTest : ::testing::Test {
    std::mutex panic_mutex;
    std::vector<PanicInfo> panics;
    // Declared after the mutex and the vector, so it is destroyed before them: its sink writes to
    // both from worker threads.
    TaskPool pool{TaskPool::Options{.name = "timer-pool",
                                    .panic_sink = [this](PanicInfo const& info) {
                                        std::lock_guard lock(panic_mutex);
                                        panics.push_back(info);
                                    }}};
    std::size_t panic_count() {
        std::lock_guard lock(panic_mutex);
        return panics.size();
    }
};

TEST(TimerService, OneShotsFallDueInDeadlineOrder) {
    // A single worker runs the callbacks in the order the timers fell due.
    TaskPool serial(TaskPool::Options{.name = "serial", .core_threads = 1, .max_threads = 1});
    TimerService timers(serial);
    std::mutex m;
    std::vector<char> order;
    auto record = [&](char c) {
        // The character is captured by value because the parameter is gone once record returns,
        // while the mutex and the vector live in the test body.
        return [&, c] {
            std::lock_guard lock(m);
            order.push_back(c);
        };
    };
    timers.after(60ms, record('c'));
    timers.after(20ms, record('a'));
    timers.after(40ms, record('b'));
    // Armed last but due first, so running in order of arming would give c, a, b, 0 and fail.
    timers.after(0ms, record('0'));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<char>{'0', 'a', 'b', 'c'}));
}

TEST_F(TimerTest, IntervalRunsNeverOverlap) {
    TimerService timers(pool);
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    std::atomic<int> runs{0};
    auto id = timers.every(0ms, 1ms, [&] {
        int now = ++in_flight;
        int seen = max_in_flight.load();
        // Raises the maximum without losing a concurrent update: a failed exchange reloads seen,
        // and the loop ends once the stored value is at least now. With now 2 and seen 1, it
        // stores 2.
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(3ms);  // a run longer than the interval
        --in_flight;
        ++runs;
    });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 8; }));
    timers.cancel(id);
    EXPECT_EQ(max_in_flight.load(), 1);
}

TEST_F(TimerTest, CancelledTimersStartNoNewRun) {
    TimerService timers(pool);
    std::atomic<bool> one_shot_ran{false};
    auto one_shot = timers.after(20ms, [&] { one_shot_ran = true; });
    timers.cancel(one_shot);

    std::atomic<int> starts{0};
    auto interval = timers.every(0ms, 1ms, [&] { ++starts; });
    ASSERT_TRUE(eventually([&] { return starts.load() >= 3; }));
    timers.cancel(interval);
    int after_cancel = starts.load();

    Gate marker;
    timers.after(50ms, [&] { marker.open(); });
    ASSERT_TRUE(marker.wait());
    EXPECT_FALSE(one_shot_ran);
    EXPECT_EQ(starts.load(), after_cancel);
}

TEST_F(TimerTest, IntervalSurvivesAThrowingRun) {
    TimerService timers(pool);
    std::atomic<int> runs{0};
    auto id = timers.every(0ms, 1ms, [&] {
        // Only the first run throws, so reaching three runs proves the interval was armed again
        // after the failure.
        if (++runs == 1) throw std::runtime_error("first run fails");
    });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 3; }));
    timers.cancel(id);
    // The failed first run reports its panic after its counter moved on, so
    // later runs on other workers can finish before the report arrives.
    ASSERT_TRUE(eventually([&] { return panic_count() >= 1; }));
    ASSERT_EQ(panic_count(), 1u);
    std::lock_guard lock(panic_mutex);
    EXPECT_EQ(panics[0].message, "first run fails");
    EXPECT_NE(panics[0].location.find("timer_service_test.cpp:"), std::string::npos) << panics[0].location;
}

TEST_F(TimerTest, ShutdownDropsPendingTimersAndRunningOnesFinishSafely) {
    auto timers = std::make_unique<TimerService>(pool);
    std::atomic<bool> pending_ran{false};
    timers->after(30ms, [&] { pending_ran = true; });

    Gate started;
    Gate release;
    std::atomic<int> finished{0};
    timers->every(0ms, 1ms, [&] {
        started.open();
        release.wait();
        ++finished;
    });
    ASSERT_TRUE(started.wait());
    // The callback is still blocked on the release gate, so its captured state has to stay usable
    // after the service object is gone.
    timers.reset();  // shuts down while a run is in progress
    release.open();
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));

    // Nothing else runs: the pending one-shot and the interval are gone.
    Gate later;
    TimerService probe(pool);
    // Armed after the 30ms one-shot and with a longer delay, so by the time it fires that one-shot
    // would have been due.
    probe.after(60ms, [&] { later.open(); });
    ASSERT_TRUE(later.wait());
    EXPECT_FALSE(pending_ran);
    EXPECT_EQ(finished.load(), 1);
}

TEST(InterruptibleSleep, EndsEarlyWhenStopped) {
    std::stop_source stop;
    // True means the full time passed, false that a stop ended the sleep.
    EXPECT_TRUE(interruptible_sleep(stop.get_token(), 1ms));
    stop.request_stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(interruptible_sleep(stop.get_token(), 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    std::stop_source later;
    // The stop may come before the sleep begins or during it, and both must give false. The
    // jthread joins on destruction, before the stop source it uses goes away.
    std::jthread stopper([&] { later.request_stop(); });
    EXPECT_FALSE(interruptible_sleep(later.get_token(), 30s));
}

}  // namespace
}  // namespace ravel
