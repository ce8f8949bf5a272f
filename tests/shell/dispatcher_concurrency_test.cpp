// The dispatcher and its lane under concurrent callers: every call answered
// exactly once, synchronous commands one at a time in arrival order,
// asynchronous ones concurrently, and failing bodies never stop the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/task_pool.h"
#include "shell/command.h"
#include "shell/command_registry.h"
#include "shell/dispatch_lane.h"
#include "support/fake_shell.h"
#include "support/reply_recorder.h"
#include "support/sync.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

// The pool has to run this many blocked bodies side by side. With fewer running at once, met would
// stay below 12 and the waiting bodies would give up after 20 seconds and answer false.
constexpr int kRendezvous = 12;

// An argument decoded on the dispatcher lane: notes the thread and the order
// it was decoded in, and hands the body a value that can only be moved.
struct LaneSeqArg {
    using Value = std::unique_ptr<std::int64_t>;
    static constexpr bool on_lane = true;
    std::string_view key;
    // Both pointers are borrowed from the fixture, which must outlive the registry entry holding
    // this argument; log is touched only with log_mutex held.
    std::mutex* log_mutex;
    std::vector<std::pair<std::int64_t, std::string>>* log;

    // A value that does not decode returns before the log is touched, so lane_log holds the good
    // calls only: seq 4 adds (4, thread name), while "three" adds nothing.
    std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const {
        auto seq = JsonArg<std::int64_t>{key}.decode(ctx);
        if (!seq) return std::unexpected(seq.error());
        std::lock_guard lock(*log_mutex);
        log->emplace_back(*seq, current_thread_name());
        return std::make_unique<std::int64_t>(*seq);
    }
};

// Wires up the whole path of a call: shell.invoke hands it to the lane, the lane to the
// dispatcher, which finds the entry in the registry and runs its body, and the reply lands in
// replies. The bodies leave their traces in the members above those. Members are destroyed in
// reverse order, so the lane goes before the dispatcher, and both go before the registry, pool and
// shell they work with.
struct DispatcherConcurrencyTest : ::testing::Test {
    // What the bodies observe.
    std::mutex log_mutex;
    std::vector<std::int64_t> sync_order;  // seq of each synchronous body, in execution order
    // Number of test_sync_record bodies running right now; anything above 1 is an overlap.
    std::atomic<int> sync_inside{0};
    std::atomic<bool> sync_overlapped{false};
    std::atomic<int> async_runs{0};

    // Guards met and released, the two halves of the condition the rendezvous bodies wait for.
    std::mutex meet_mutex;
    std::condition_variable meet_cv;
    int met = 0;
    bool released = false;

    std::vector<std::pair<std::int64_t, std::string>> lane_log;  // (seq, thread) of each lane decode
    std::vector<std::string> laned_body_threads;

    // The gates make timing certain: async_gate and sync_gate hold bodies back until a test opens
    // them, and sync_entered tells the test that the gated synchronous body is really running.
    test::Gate async_gate;
    test::Gate sync_gate;
    test::Gate sync_entered;

    std::mutex panic_mutex;
    std::vector<PanicInfo> panics;

    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "dispatch-test"}};
    CommandRegistry registry;
    test::ReplyRecorder replies;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<DispatchLane> lane;

    void SetUp() override {
        add_command(registry, "test_sync_record", CommandMode::Sync, args(arg<std::int64_t>("seq")),
                    [this](std::int64_t seq) {
                        // fetch_add returns the count before the addition: 0 for a body that is
                        // alone, 1 for a second one entering meanwhile. The flag is never cleared,
                        // so even one brief overlap is still visible at the end.
                        if (sync_inside.fetch_add(1) != 0) sync_overlapped = true;
                        {
                            std::lock_guard lock(log_mutex);
                            sync_order.push_back(seq);
                        }
                        sync_inside.fetch_sub(1);
                        return seq;
                    });
        add_command(registry, "test_async_echo", CommandMode::Async, args(arg<std::int64_t>("seq")),
                    [this](std::int64_t seq) {
                        ++async_runs;
                        return seq;
                    });
        // Waits until kRendezvous bodies are inside at once and a synchronous
        // call has released them.
        add_command(registry, "test_async_rendezvous", CommandMode::Async, args(), [this] {
            std::unique_lock lock(meet_mutex);
            ++met;
            meet_cv.notify_all();
            // Waiting gives up meet_mutex, which lets the other bodies in to raise met. The result
            // is the condition itself, so a timeout is answered as false and not as an error.
            return meet_cv.wait_for(lock, 20s, [&] { return met >= kRendezvous && released; });
        });
        // Sets released under the mutex the waiters use, so the change cannot fall between a
        // waiter's check and its going to sleep, where the notification would be lost.
        add_command(registry, "test_sync_release", CommandMode::Sync, args(), [this] {
            std::lock_guard lock(meet_mutex);
            released = true;
            meet_cv.notify_all();
        });
        add_command(registry, "test_async_gated", CommandMode::Async, args(), [this] { return async_gate.wait(20s); });
        add_command(registry, "test_sync_gated", CommandMode::Sync, args(), [this] {
            // Opened before the body blocks, so a test that has seen it knows the lane is occupied
            // until sync_gate opens.
            sync_entered.open();
            return sync_gate.wait(20s);
        });
        add_command(registry, "test_async_laned", CommandMode::Async,
                    args(arg<std::string>("tag"), LaneSeqArg{"seq", &log_mutex, &lane_log}),
                    [this](std::string const& tag, std::unique_ptr<std::int64_t>& seq) {
                        // A timeout comes back as a text that no test expects, so it fails a
                        // comparison instead of hanging.
                        if (!async_gate.wait(20s)) return std::string("gate never opened");
                        std::lock_guard lock(log_mutex);
                        laned_body_threads.push_back(current_thread_name());
                        return tag + std::to_string(*seq);
                    });
        add_command(registry, "test_sync_throws", CommandMode::Sync, args(),
                    []() -> bool { throw std::runtime_error("sync boom"); });
        add_command(registry, "test_async_throws", CommandMode::Async, args(),
                    []() -> bool { throw std::runtime_error("async boom"); });

        // A synchronous body fails on the lane's thread and an asynchronous one on a pool thread,
        // so the records are collected under a mutex.
        dispatcher = std::make_unique<Dispatcher>(registry, shell, pool, [this](PanicInfo const& info) {
            std::lock_guard lock(panic_mutex);
            panics.push_back(info);
        });
        lane = std::make_unique<DispatchLane>(*dispatcher);
        // The handler captures the fixture and uses lane, so it is installed only after the lane
        // exists.
        shell.set_invocation_handler([this](Invocation inv) { lane->submit(std::move(inv)); });
    }

    // The lane stops first, so that it starts no more tasks while the pool shuts down. Tests that
    // stopped the lane themselves call stop() a second time here, so it has to bear repetition.
    void TearDown() override {
        lane->stop();
        pool.shutdown(5s);
    }

    // Takes panic_mutex itself, so a caller must not already hold it: the mutex is not recursive.
    std::size_t panic_count() {
        std::lock_guard lock(panic_mutex);
        return panics.size();
    }
};

TEST_F(DispatcherConcurrencyTest, ManyCallersEveryCallAnsweredOnce) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 150;
    // Submission is numbered under one lock, so "arrival order" is known.
    std::mutex submit_mutex;
    std::int64_t next_seq = 0;
    enum class Kind { Sync, Async, Unknown, BadArgs, Throws };
    std::vector<Kind> kinds;  // by seq

    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                // Since 7 and 20 share no factor, 20 calls in a row from one thread hit each pick
                // once: 11 Sync, 6 Async and one of each other kind. The thread number shifts the
                // start, so for t = 1, i = 2 the pick is (14 + 3) % 20 = 17, an Unknown.
                int pick = (i * 7 + t * 3) % 20;
                Kind kind = pick < 11 ? Kind::Sync
                            : pick < 17 ? Kind::Async
                            : pick == 17 ? Kind::Unknown
                            : pick == 18 ? Kind::BadArgs
                                         : Kind::Throws;
                // Held through the invoke as well as the numbering. If it were released in
                // between, a later seq could reach the lane first and the order checks would fail
                // at random. It also keeps kinds[seq] in step with seq.
                std::lock_guard lock(submit_mutex);
                std::int64_t seq = next_seq++;
                kinds.push_back(kind);
                std::string id = std::to_string(seq);
                switch (kind) {
                case Kind::Sync:
                    shell.invoke(replies.invocation(id, "test_sync_record", {{"seq", seq}}));
                    break;
                case Kind::Async:
                    shell.invoke(replies.invocation(id, "test_async_echo", {{"seq", seq}}));
                    break;
                case Kind::Unknown:
                    shell.invoke(replies.invocation(id, "test_no_such_command", {{"seq", seq}}));
                    break;
                case Kind::BadArgs:
                    // The key is misspelled on purpose: "seq" is then missing, so the call is
                    // refused and its body never adds to sync_order.
                    shell.invoke(replies.invocation(id, "test_sync_record", {{"sequence", seq}}));
                    break;
                case Kind::Throws:
                    // Odd numbers throw in a synchronous body, even ones in an asynchronous body;
                    // the expected texts below split by the same rule.
                    shell.invoke(replies.invocation(id, seq % 2 ? "test_sync_throws" : "test_async_throws"));
                    break;
                }
            }
        });
    }
    for (auto& t : callers) t.join();
    std::size_t const total = kThreads * kCallsPerThread;
    ASSERT_TRUE(replies.wait_for(total, 30s)) << replies.size() << " of " << total;

    std::vector<std::int64_t> sync_answer_order;
    std::size_t throws = 0;
    for (std::int64_t seq = 0; seq < static_cast<std::int64_t>(total); ++seq) {
        std::string id = std::to_string(seq);
        SCOPED_TRACE(id);
        // Ends the test on a missing answer, so the dereference in the next step always has one.
        ASSERT_EQ(replies.count(id), 1u);
        auto a = *replies.answer(id);
        switch (kinds[seq]) {
        case Kind::Sync:
        case Kind::Async:
            EXPECT_TRUE(a.ok);
            EXPECT_EQ(a.value, seq);
            break;
        case Kind::Unknown:
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, "Command test_no_such_command not found");
            break;
        case Kind::BadArgs:
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value,
                      "invalid args `seq` for command `test_sync_record`: "
                      "command test_sync_record missing required key seq");
            break;
        case Kind::Throws:
            ++throws;
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, seq % 2 ? "command test_sync_throws failed unexpectedly; the details are in the log"
                                       : "command test_async_throws failed unexpectedly; the details are in the log");
            break;
        }
    }
    // Synchronous bodies ran one at a time, in arrival order, and answered in that order.
    EXPECT_FALSE(sync_overlapped);
    std::vector<std::int64_t> expected_sync;
    for (std::int64_t seq = 0; seq < static_cast<std::int64_t>(total); ++seq)
        if (kinds[seq] == Kind::Sync) expected_sync.push_back(seq);
    {
        std::lock_guard lock(log_mutex);
        EXPECT_EQ(sync_order, expected_sync);
    }
    // Relies on answers() listing replies as they came in. The other kinds are left out, because
    // asynchronous answers may land anywhere between the synchronous ones.
    for (auto const& a : replies.answers())
        if (kinds[std::stoll(a.id)] == Kind::Sync) sync_answer_order.push_back(std::stoll(a.id));
    EXPECT_EQ(sync_answer_order, expected_sync);
    // Unknown commands and bad arguments are refusals and leave no panic record. Nothing waits for
    // the records here, so each must be in place by the time its call is answered.
    EXPECT_EQ(panic_count(), throws);
}

// An asynchronous command with a lane argument decodes its arguments on the
// lane, one call after the other in arrival order, and runs its body as a
// task; a call whose arguments fail is answered there and starts no task.
TEST_F(DispatcherConcurrencyTest, LaneArgumentsDecodeOnTheLaneInArrivalOrder) {
    constexpr int kCalls = 40;
    std::vector<std::int64_t> expected;
    for (int i = 0; i < kCalls; ++i) {
        std::string const id = std::to_string(i);
        // Of the 40 calls, 3, 13, 23 and 33 carry a seq of the wrong type and 7, 17, 27 and 37
        // have no tag, which leaves 32 in expected.
        if (i % 10 == 3) {
            shell.invoke(replies.invocation(id, "test_async_laned", {{"tag", "t"}, {"seq", "three"}}));
        } else if (i % 10 == 7) {
            shell.invoke(replies.invocation(id, "test_async_laned", {{"seq", i}}));  // no tag: the lane step never runs
        } else {
            shell.invoke(replies.invocation(id, "test_async_laned", {{"tag", "t"}, {"seq", i}}));
            expected.push_back(i);
        }
    }
    // Every good call was decoded while all bodies still wait, and the lane
    // still answers synchronous calls.
    shell.invoke(replies.invocation("sync", "test_sync_record", {{"seq", 1}}));
    // This call went in last and the lane keeps arrival order, so its answer means that all 40
    // calls before it have been decoded and lane_log is complete.
    ASSERT_TRUE(replies.wait_for("sync"));
    {
        std::lock_guard lock(log_mutex);
        std::vector<std::int64_t> decoded;
        for (auto const& [seq, thread] : lane_log) {
            decoded.push_back(seq);
            EXPECT_EQ(thread, "ipc-lane");
        }
        EXPECT_EQ(decoded, expected);
    }
    EXPECT_EQ(replies.answer("3")->value, "invalid args `seq` for command `test_async_laned`: invalid type: string "
                                          "\"three\", expected i64");
    EXPECT_EQ(replies.answer("7")->value,
              "invalid args `tag` for command `test_async_laned`: command test_async_laned missing required key tag");
    async_gate.open();
    // The 40 laned calls and the one named "sync" make 41 answers.
    ASSERT_TRUE(replies.wait_for(kCalls + 1, 20s));
    for (std::int64_t i : expected) EXPECT_EQ(replies.answer(std::to_string(i))->value, "t" + std::to_string(i));
    {
        std::lock_guard lock(log_mutex);
        EXPECT_EQ(laned_body_threads.size(), expected.size());
        for (auto const& thread : laned_body_threads) EXPECT_NE(thread, "ipc-lane");
    }
    // A caller that runs the entry itself gets the whole command at once.
    CommandContext ctx{shell, pool};
    // The gate is open by now, so the body does not block this thread. The decode adds one more
    // entry to lane_log, from this thread, which is why the log was checked earlier.
    Invocation direct = replies.invocation("direct", "test_async_laned", {{"tag", "d"}, {"seq", 1}});
    registry.find("test_async_laned")->handler(direct, ctx);
    EXPECT_EQ(replies.answer("direct")->value, "d1");
}

TEST_F(DispatcherConcurrencyTest, AsyncCallsRunTogetherWhileSyncCallsGoOn) {
    for (int i = 0; i < kRendezvous; ++i)
        shell.invoke(replies.invocation("meet-" + std::to_string(i), "test_async_rendezvous"));
    {
        // All of them are inside their bodies at once...
        std::unique_lock lock(meet_mutex);
        // The lock ends with this block. Held any longer, it would keep test_sync_release from
        // taking meet_mutex, and the bodies from waking.
        ASSERT_TRUE(meet_cv.wait_for(lock, 20s, [&] { return met >= kRendezvous; }));
    }
    // ...and the lane still takes synchronous calls, which release them.
    shell.invoke(replies.invocation("sync", "test_sync_record", {{"seq", 1}}));
    ASSERT_TRUE(replies.wait_for("sync"));
    shell.invoke(replies.invocation("release", "test_sync_release"));
    // Twelve rendezvous answers plus "sync" and "release" make 14.
    ASSERT_TRUE(replies.wait_for(kRendezvous + 2, 20s));
    for (int i = 0; i < kRendezvous; ++i) {
        auto a = replies.answer("meet-" + std::to_string(i));
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->ok);
        // True means the condition was met; a body that timed out would have answered false.
        EXPECT_EQ(a->value, true);
    }
}

// Calls the dispatcher directly, without the lane, so what dispatch() has done by the time it
// returns can be checked on this thread.
TEST_F(DispatcherConcurrencyTest, SyncAnswersBeforeDispatchReturnsAsyncAfter) {
    Invocation sync = replies.invocation("s", "test_sync_record", {{"seq", 5}});
    EXPECT_TRUE(dispatcher->dispatch(sync));
    EXPECT_EQ(replies.count("s"), 1u);

    Invocation async = replies.invocation("a", "test_async_gated");
    EXPECT_TRUE(dispatcher->dispatch(async));
    EXPECT_EQ(replies.count("a"), 0u);  // its body waits for the gate
    async_gate.open();
    auto a = replies.wait_for("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, true);

    Invocation unknown = replies.invocation("u", "test_missing_command");
    EXPECT_FALSE(dispatcher->dispatch(unknown));
    EXPECT_EQ(replies.count("u"), 0u);  // left for the shell to refuse
}

TEST_F(DispatcherConcurrencyTest, FailingBodiesAreReportedAndTheDispatcherGoesOn) {
    shell.invoke(replies.invocation("sync-throw", "test_sync_throws"));
    shell.invoke(replies.invocation("async-throw", "test_async_throws"));
    shell.invoke(replies.invocation("after", "test_sync_record", {{"seq", 9}}));
    ASSERT_TRUE(replies.wait_for(3));
    // The answer is plain; the exception's own text goes to the panic record.
    EXPECT_EQ(replies.answer("sync-throw")->value,
              "command test_sync_throws failed unexpectedly; the details are in the log");
    EXPECT_EQ(replies.answer("async-throw")->value,
              "command test_async_throws failed unexpectedly; the details are in the log");
    EXPECT_EQ(replies.answer("after")->value, 9);
    // Counted before panic_mutex is taken below, since panic_count() locks it too.
    ASSERT_EQ(panic_count(), 2u);
    std::lock_guard lock(panic_mutex);
    // The two bodies fail on different threads, so either record may come first.
    for (auto const& p : panics) EXPECT_TRUE(p.message == "sync boom" || p.message == "async boom") << p.message;
}

// Calls racing with stop(): each is still answered exactly once, normally or
// with the shutting-down refusal.
TEST_F(DispatcherConcurrencyTest, StopRacingWithCallersLeavesNoCallUnanswered) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    // Holds the callers until all threads exist, so that their calls overlap with stop() and do
    // not finish before it.
    test::Gate go;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            go.wait();
            for (int i = 0; i < kCalls; ++i) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                char const* cmd = i % 2 ? "test_sync_record" : "test_async_echo";
                shell.invoke(replies.invocation(id, cmd, {{"seq", i}}));
            }
        });
    }
    go.open();
    lane->stop();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(replies.wait_for(kThreads * kCalls, 30s));
    for (auto const& a : replies.answers()) {
        SCOPED_TRACE(a.id);
        EXPECT_EQ(replies.count(a.id), 1u);
        // How many calls get through depends on timing, so no number is expected; only the wording
        // of a refusal is fixed.
        if (!a.ok) {
            EXPECT_EQ(a.value, "the application is shutting down");
        }
    }
}

TEST_F(DispatcherConcurrencyTest, StopRefusesCallsStillQueued) {
    shell.invoke(replies.invocation("busy", "test_sync_gated"));
    // Without this wait, stop() could come before the gated body starts, and the two calls below
    // might not be queued behind a running one.
    ASSERT_TRUE(sync_entered.wait());
    shell.invoke(replies.invocation("queued-1", "test_sync_record", {{"seq", 1}}));
    shell.invoke(replies.invocation("queued-2", "test_async_echo", {{"seq", 2}}));
    // stop() cannot return until sync_gate opens, and this thread opens it, so calling stop() here
    // directly would block the test.
    std::jthread stopper([&] { lane->stop(); });  // waits for the running call
    int probe = 0;
    // A probe sent before the stop takes hold queues behind the busy call and has no answer after
    // 20 ms, so another is tried. The first one refused shows that stopping has begun.
    ASSERT_TRUE(test::eventually([&] {
        std::string id = "probe-" + std::to_string(probe++);
        shell.invoke(replies.invocation(id, "test_sync_record", {{"seq", 100}}));
        auto a = replies.wait_for(id, 20ms);
        return a && !a->ok;  // refused at once: the lane is stopping
    }));
    // Opened only after a refusal was seen. Any earlier, the lane could finish the busy call and
    // go on to run queued-1 normally.
    sync_gate.open();
    stopper.join();
    EXPECT_EQ(replies.answer("busy")->value, true);
    for (char const* id : {"queued-1", "queued-2"}) {
        auto a = replies.answer(id);
        ASSERT_TRUE(a) << id;
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, "the application is shutting down");
    }
    EXPECT_EQ(async_runs.load(), 0);
    std::lock_guard lock(log_mutex);
    // Covers the early probes too: they were queued with seq 100, and none of them ran either.
    EXPECT_TRUE(sync_order.empty());
}

}  // namespace
}  // namespace ravel
