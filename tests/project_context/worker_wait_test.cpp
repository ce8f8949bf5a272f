// The wait of a workspace worker: its stop request, a watcher batch and the
// cancellation of its lease or of the manager each end the wait at once, the
// timer ends it when nothing else does, and no source starves the others.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "project_context/lifecycle.h"
#include "project_context/runtime_core.h"
#include "project_context/watcher.h"

namespace ravel::project_context {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The worker's five sources over real parts: a control, a watcher channel
// and two tokens, all waking one notifier.
struct WorkerSources {
    WorkerControl control;
    std::pair<WatcherSender, WatcherInbox> channel = watcher_channel(4, "/ws", control.wake);
    CancelToken lease;
    CancelToken shutdown;
    std::optional<WatcherBatch> pending;
    Clock::time_point until;

    explicit WorkerSources(Clock::duration timer) : until(Clock::now() + timer) {
        lease.wake_on_cancel(control.wake);
        shutdown.wake_on_cancel(control.wake);
    }

    std::vector<WakeSource> sources() {
        return {
            [this] { return Clock::now() >= until; },
            [this] {
                auto batch = channel.second.channel->try_recv();
                if (!batch) return false;
                pending = std::move(*batch);
                return true;
            },
            [this] { return control.stop_requested(); },
            [this] { return lease.is_cancelled(); },
            [this] { return shutdown.is_cancelled(); },
        };
    }
};

TEST(WorkerWait, EachSourceEndsTheWaitWithoutWaitingForTheTimer) {
    struct Case {
        std::string name;
        std::size_t expected;
        std::function<void(WorkerSources&)> fire;
    };
    std::vector<Case> const cases = {
        {"watcher batch", 1,
         [](WorkerSources& s) { handle_watch_event(s.channel.first, WatchEvent{WatchEventKind::Create, {"/ws/a.cpp"}}); }},
        {"stop request", 2, [](WorkerSources& s) { s.control.request_stop(); }},
        {"lease cancelled", 3, [](WorkerSources& s) { s.lease.cancel(); }},
        {"shutdown", 4, [](WorkerSources& s) { s.shutdown.cancel(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerSources s(30s);
        std::minstd_rand random(7);
        auto const started = Clock::now();
        auto waited = std::async(std::launch::async, [&] {
            auto const sources = s.sources();
            return wait_for_first(*s.control.wake, sources, s.until, random);
        });
        std::this_thread::sleep_for(20ms);
        c.fire(s);
        ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waited.get(), c.expected);
        EXPECT_LT(Clock::now() - started, 5s);
        if (c.expected == 1) {
            ASSERT_TRUE(s.pending);
            EXPECT_EQ(s.pending->paths, std::vector<std::string>{"a.cpp"});
        }
    }
}

TEST(WorkerWait, TheTimerEndsAQuietWaitAndAFiredTokenEndsItAtOnce) {
    WorkerSources quiet(60ms);
    std::minstd_rand random(1);
    auto const started = Clock::now();
    EXPECT_EQ(wait_for_first(*quiet.control.wake, quiet.sources(), quiet.until, random), 0u);
    EXPECT_GE(Clock::now() - started, 60ms);

    // A token that fired before the worker registered still wakes it.
    CancelToken fired;
    fired.cancel();
    WorkerSources late(30s);
    late.lease = fired;
    late.lease.wake_on_cancel(late.control.wake);
    EXPECT_EQ(wait_for_first(*late.control.wake, late.sources(), late.until, random), 3u);
}

TEST(WorkerWait, ABusyInboxDoesNotStarveTheStopRequest) {
    WorkerSources s(30s);
    s.control.request_stop();
    std::minstd_rand random(42);
    std::set<std::size_t> seen;
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
        // A batch is always waiting, as under a burst of changes.
        ASSERT_TRUE(s.channel.first.channel->try_send(WatcherBatch{{"a.cpp"}, 1}) ||
                    s.channel.first.channel->size() > 0);
        seen.insert(wait_for_first(*s.control.wake, s.sources(), s.until, random));
    }
    EXPECT_EQ(seen, (std::set<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace ravel::project_context
