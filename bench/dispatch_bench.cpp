// A synchronous command end to end through the headless shell's dispatcher:
// an Invocation goes in, the reply is delivered to the shell's sink.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "app/command_table.h"
#include "lifecycle/clean_shutdown.h"
#include "platform/headless_shell.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "shell/dispatch_lane.h"

namespace ravel {
namespace {

// Counts delivered answers and wakes whoever waits for them.
struct Delivered {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> failures{0};
    void wait_for(std::uint64_t n) {
        for (auto seen = count.load(); seen < n; seen = count.load()) count.wait(seen);
    }
};

class CountingSink final : public ReplySink {
public:
    explicit CountingSink(Delivered& d) : d_(d) {}
    void deliver(bool ok, std::string json_text) override {
        benchmark::DoNotOptimize(json_text.data());
        if (!ok) d_.failures.fetch_add(1);
        d_.count.fetch_add(1);
        d_.count.notify_all();
    }

private:
    Delivered& d_;
};

// The application's own command table over a headless shell (not running
// its input loop), a pool and a dispatcher lane.
struct Rig {
    HeadlessShell shell{-1, -1, std::filesystem::temp_directory_path().string(),
                        std::filesystem::temp_directory_path().string()};
    TaskPool pool{TaskPool::Options{.name = "bench"}};
    CommandRegistry registry;
    std::unique_ptr<Dispatcher> dispatcher;
    Delivered delivered;

    Rig() {
        shell.states().manage(std::make_shared<StartupFlags>(StartupFlags{}));
        register_all_commands(registry);
        dispatcher = std::make_unique<Dispatcher>(registry, shell, pool);
    }

    Invocation call(std::string command, Json payload) {
        Invocation inv;
        inv.command = command;
        inv.payload = std::move(payload);
        inv.window_label = "main";
        inv.reply = ReplyHandle(std::make_unique<CountingSink>(delivered), std::move(command));
        return inv;
    }
};

// Inline: what the lane thread does for one call (look-up, state injection,
// body, JSON answer).
void BM_DispatchSyncInline_StateArg(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        Invocation inv = rig.call("was_clean_shutdown", Json::object());
        rig.dispatcher->dispatch(inv);
    }
    if (rig.delivered.failures) state.SkipWithError("a call failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchSyncInline_StateArg);

void BM_DispatchSyncInline_PathExists(benchmark::State& state) {
    Rig rig;
    std::string path = std::filesystem::temp_directory_path().string();
    for (auto _ : state) {
        Invocation inv = rig.call("path_exists", Json{{"path", path}});
        rig.dispatcher->dispatch(inv);
    }
    if (rig.delivered.failures) state.SkipWithError("a call failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchSyncInline_PathExists);

// Through the lane: submit from this thread, answered on the lane thread,
// waited for here (one call in flight: the round-trip latency).
void BM_DispatchSyncLane_RoundTrip(benchmark::State& state) {
    Rig rig;
    DispatchLane lane(*rig.dispatcher);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        lane.submit(rig.call("was_clean_shutdown", Json::object()));
        rig.delivered.wait_for(++sent);
    }
    if (rig.delivered.failures) state.SkipWithError("a call failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchSyncLane_RoundTrip)->UseRealTime();

// Through the lane, 1000 calls queued back to back: the lane's throughput.
void BM_DispatchSyncLane_Batch1000(benchmark::State& state) {
    Rig rig;
    DispatchLane lane(*rig.dispatcher);
    constexpr int kBatch = 1000;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) lane.submit(rig.call("was_clean_shutdown", Json::object()));
        sent += kBatch;
        rig.delivered.wait_for(sent);
    }
    if (rig.delivered.failures) state.SkipWithError("a call failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DispatchSyncLane_Batch1000)->UseRealTime();

}  // namespace
}  // namespace ravel
