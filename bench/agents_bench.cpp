// Emitting session events through the single emission path.
#include <benchmark/benchmark.h>

#include "agents/emission/session_events.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"

namespace ravel::agents {
namespace {

constexpr int kEvents = 100'000;

// A shell whose front end only counts events, or also writes each payload as
// the JSON text a web view would receive.
class BenchShell final : public Shell {
public:
    explicit BenchShell(bool serialise) : serialise_(serialise) {}
    void emit(std::string_view, Json const& payload) override {
        ++count;
        // The text is built only for its length and then dropped, so a serialising run pays for
        // the dump but not for any delivery.
        if (serialise_) bytes += dump_json(payload).size();
    }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    // There is no main loop here: the function runs at once, on the calling thread, before this
    // returns.
    void run_on_main(std::function<void()> fn) override { fn(); }
    void set_menu(std::vector<MenuItem>) override {}
    bool update_menu_item(std::string_view, bool, std::optional<std::string>) override { return false; }
    bool has_menu() const override { return false; }
    bool open_external(std::string const&) override { return false; }
    std::vector<std::string> file_dialog(FileDialogRequest const&) override { return {}; }
    bool message_dialog(std::string const&, std::string const&, bool) override { return false; }
    void request_exit(int) override {}
    void restart() override {}
    void set_invocation_handler(std::function<void(Invocation)>) override {}
    int run(std::function<void(RunEvent)>) override { return 0; }
    std::string app_data_dir() const override { return {}; }
    std::string app_log_dir() const override { return {}; }

    std::size_t count = 0;
    std::size_t bytes = 0;

private:
    bool serialise_;
};

// Refuses every event, so a run with hooks pays for the call into the registry and not for any
// gate's work.
class NoGates final : public ReviewGateEventRegistry {
public:
    bool publish(std::string const&, Json) override { return false; }
};

// Answers as if no event belonged to a managed agent: nothing is staged, and ending a stage
// succeeds with an empty list of events.
class UnmanagedObserver final : public ManagedAgentEventObserver {
public:
    StageAnswer observe_and_stage_managed_agent_event(AppState&, std::string const&, Json const&) override {
        return StageAnswer::not_staged();
    }
    std::expected<std::vector<Json>, std::string> terminalize_managed_agent_terminal_stage(
        AppState&, std::shared_ptr<ManagedAgentTerminalStage>) override {
        return std::vector<Json>{};
    }
};

// range(0): 1 = the front end serialises each payload; range(1): 1 = the
// orchestration observer and review-gate registry are installed.
void BM_Emit100kSessionEvents(benchmark::State& state) {
    BenchShell shell(state.range(0) == 1);
    TaskPool pool(TaskPool::Options{.name = "bench", .core_threads = 1});
    CommandContext app{shell, pool};
    // Built on a null pointer in place of a database, so no storage is opened for this run.
    auto app_state = std::make_shared<AppState>(nullptr);
    if (state.range(1) == 1) {
        app_state->review_gate_sinks = std::make_shared<NoGates>();
        // Registered under the interface type, named explicitly; left to deduction, the type would
        // be UnmanagedObserver.
        shell.states().manage<ManagedAgentEventObserver>(std::make_shared<UnmanagedObserver>());
    }
    shell.states().manage(app_state);

    std::vector<NormalizedEvent> events;
    events.reserve(kEvents);
    for (int i = 0; i < kEvents; ++i) {
        // One event in ten starts a tool, which gives 10,000 tool starts and 90,000 text pieces.
        // Their i ends in 9 and is odd, so tool starts fall only on sessions 1, 3, 5 and 7, while
        // text goes to all eight.
        if (i % 10 == 9) {
            events.push_back({AgentId::Codex, "session-" + std::to_string(i % 8),
                              event::ToolUseStart{"tool-" + std::to_string(i), "Bash", Json{{"command", "ls -la"}}}});
        } else {
            events.push_back({AgentId::Codex, "session-" + std::to_string(i % 8),
                              event::TextDelta{"a streamed piece of the answer " + std::to_string(i)}});
        }
    }
    // Worked out ahead so that naming the channel stays outside the timing; channels[i] belongs to
    // events[i], and the two must keep the same order.
    std::vector<std::string> channels;
    channels.reserve(kEvents);
    for (auto const& e : events) channels.push_back(channel_for(e));

    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            auto r = emit_session_event(app, channels[i], events[i]);
            benchmark::DoNotOptimize(r);
        }
    }
    // One iteration emits the whole list, so the item rate is per event while the reported time is
    // per 100,000 events.
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["events_per_iteration"] = kEvents;
    pool.shutdown();
}
// The product gives four runs: each serialise value with hooks off and on, so either cost can be
// read with the other held fixed.
BENCHMARK(BM_Emit100kSessionEvents)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"serialise", "hooks"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel::agents
