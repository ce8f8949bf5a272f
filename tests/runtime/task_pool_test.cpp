#include "runtime/task_pool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process_limit.h"
#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::Gate;

// Collects what the pool reports to its panic sink.
struct PanicLog {
    std::mutex mutex;
    std::vector<PanicInfo> entries;
    PanicSink sink() {
        return [this](PanicInfo const& info) {
            std::lock_guard lock(mutex);
            entries.push_back(info);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
};

// Sets a flag when destroyed: tells whether a task's captured state is gone.
struct DropFlag {
    explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    DropFlag(DropFlag&& o) noexcept : flag(std::move(o.flag)) {}
    ~DropFlag() {
        if (flag) *flag = true;
    }
    std::shared_ptr<std::atomic<bool>> flag;
};

TEST(TaskPool, GrowsWhileEveryWorkerIsBlocked) {
    TaskPool pool(TaskPool::Options{.name = "grow", .core_threads = 2});
    constexpr int kBlocked = 24;
    Gate gate;
    std::atomic<int> done{0};
    std::atomic<int> gave_up{0};
    for (int i = 0; i < kBlocked; ++i) {
        pool.spawn([&] {
            if (!gate.wait()) ++gave_up;
            ++done;
        });
    }
    // The last task is the only one that can release the others.
    pool.spawn([&] {
        gate.open();
        ++done;
    });
    ASSERT_TRUE(eventually([&] { return done.load() == kBlocked + 1; }));
    EXPECT_EQ(gave_up.load(), 0);
    EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kBlocked));
}

TEST(TaskPool, RetiresIdleExtraWorkers) {
    TaskPool pool(TaskPool::Options{.name = "retire", .core_threads = 1, .keep_alive = 20ms});
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i) {
        pool.spawn([&] {
            ++started;
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 6; }));
    EXPECT_EQ(pool.thread_count(), 6u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
    // The core worker stays and still runs work.
    std::atomic<bool> ran{false};
    pool.spawn([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TaskPool, EscapedExceptionIsReportedAndThePoolGoesOn) {
    PanicLog panics;
    TaskPool pool(TaskPool::Options{.name = "panicky", .core_threads = 1, .panic_sink = panics.sink()});
    pool.spawn([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(eventually([&] { return panics.size() == 1; }));
    {
        std::lock_guard lock(panics.mutex);
        PanicInfo const& info = panics.entries[0];
        EXPECT_EQ(info.message, "boom");
        EXPECT_NE(info.location.find("task_pool_test.cpp:"), std::string::npos) << info.location;
        EXPECT_TRUE(info.thread_name.starts_with("panicky-")) << info.thread_name;
    }
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) pool.spawn([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 3; }));
}

// A task that never ends does not hold shutdown for longer than the grace;
// its worker outlives the pool object and exits cleanly when it does end.
TEST(TaskPool, ShutdownIsBoundedAndLeavesStragglersDetached) {
    auto pool = std::make_unique<TaskPool>(TaskPool::Options{.name = "bounded", .shutdown_grace = 10ms});
    Gate release;
    Gate started;
    std::atomic<bool> straggler_done{false};
    pool->spawn([&] {
        started.open();
        release.wait(30s);
        straggler_done = true;
    });
    ASSERT_TRUE(started.wait());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pool->shutdown(20ms), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // Refused after shutdown: destroyed without running.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ran{false};
    pool->spawn([&ran, d = DropFlag(dropped)] { ran = true; });
    EXPECT_TRUE(dropped->load());
    EXPECT_FALSE(ran);

    pool.reset();  // the destructor waits only the short grace
    release.open();
    EXPECT_TRUE(eventually([&] { return straggler_done.load(); }));
}

TEST(TaskPool, DestructionAfterShutdownDoesNotWaitAgain) {
    // The application shuts the pool down, then ends logging, then the pool
    // goes out of scope: the destructor must neither wait its grace again nor
    // report the stragglers a second time.
    auto pool = std::make_unique<TaskPool>(TaskPool::Options{.name = "twice", .shutdown_grace = 5s});
    Gate release;
    Gate started;
    std::atomic<bool> straggler_done{false};
    pool->spawn([&] {
        started.open();
        release.wait(30s);
        straggler_done = true;
    });
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(pool->shutdown(10ms), 1u);
    auto t0 = std::chrono::steady_clock::now();
    pool.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    release.open();
    EXPECT_TRUE(eventually([&] { return straggler_done.load(); }));
}

TEST(TaskPool, ShutdownDiscardsTasksThatHaveNotStarted) {
    TaskPool pool(TaskPool::Options{.name = "discard", .core_threads = 1, .max_threads = 1});
    Gate release;
    Gate started;
    pool.spawn([&] {
        started.open();
        release.wait();
    });
    ASSERT_TRUE(started.wait());
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ran{false};
    pool.spawn([&ran, d = DropFlag(dropped)] { ran = true; });  // queued: the only worker is busy
    EXPECT_EQ(pool.shutdown(10ms), 1u);
    EXPECT_TRUE(dropped->load());
    release.open();
    EXPECT_EQ(pool.shutdown(10s), 0u);
    EXPECT_FALSE(ran);
}

TEST(TaskPool, ShutdownFromAWorkerDoesNotWaitForItself) {
    TaskPool pool(TaskPool::Options{.name = "self"});
    std::atomic<int> left{-1};
    std::atomic<bool> finished{false};
    pool.spawn([&] {
        left = static_cast<int>(pool.shutdown(10s));
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return finished.load(); }, 5s));
    EXPECT_EQ(left.load(), 0);
}

// Where no worker can be started (the user's process limit reached), try_spawn
// refuses the task with the reason and drops it unrun, where spawn leaves it
// to the busy worker; once the limit is lifted the pool grows again. Run in
// a child as a user of its own, limited to the child and one worker; the
// child's exit code names the first check that failed.
TEST(TaskPool, WithoutRoomForAWorkerTrySpawnRefusesAndSpawnWaitsForABusyOne) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own thread in the child takes the one thread the limit leaves";
#endif
    auto const uid = test::unused_user();
    if (!uid) GTEST_SKIP() << "needs root, to run as a user of its own: the limit counts every process of a user";
    auto const ended = test::run_in_child(
        [] {
            auto require = [](bool ok, int code) {
                if (!ok) ::_exit(code);
            };
            TaskPool pool(TaskPool::Options{.name = "limited", .core_threads = 1, .max_threads = 8});
            Gate first_gate;
            std::atomic<bool> first_running{false};
            pool.spawn([&] {
                first_running = true;
                first_gate.wait();
            });
            require(eventually([&] { return first_running.load(); }), 10);

            auto dropped = std::make_shared<std::atomic<bool>>(false);
            std::atomic<bool> refused_ran{false};
            auto refused = pool.try_spawn([&, flag = DropFlag(dropped)] { refused_ran = true; });
            require(!refused, 11);
            require(refused.error() == "could not start a thread: Resource temporarily unavailable", 12);
            require(dropped->load() && !refused_ran, 13);

            std::atomic<bool> waited_ran{false};
            pool.spawn([&] { waited_ran = true; });
            require(!waited_ran, 14);
            first_gate.open();
            require(eventually([&] { return waited_ran.load(); }), 15);

            // The limit lifted: a task finds a new worker beside a busy one.
            struct rlimit const lifted {64, 64};
            require(::setrlimit(RLIMIT_NPROC, &lifted) == 0, 16);
            Gate second_gate;
            pool.spawn([&] { second_gate.wait(); });
            std::atomic<bool> grown_ran{false};
            require(eventually([&] { return pool.idle_count() == 0; }), 17);
            require(pool.try_spawn([&] { grown_ran = true; }).has_value(), 18);
            require(eventually([&] { return grown_ran.load(); }), 19);
            second_gate.open();
        },
        [&] { test::become_limited_user(*uid, 2, 64); });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, 0);
    EXPECT_EQ(ended->exit_code, 0);
}

}  // namespace
}  // namespace ravel
