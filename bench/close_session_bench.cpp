// Closing a session (close_session with its absence proof) whose fake
// `claude` CLI left a grandchild in its process group, against the ownership
// ledger's verified group shutdown alone (TERM under a claim, the wait for
// the group's exit, the record's removal) of a registered group of the same
// shape: a leader and one grandchild. Each iteration starts a fresh session
// and a fresh group outside the timing.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "approval/approval_server_state.h"
#include "fake_claude_session.h"
#include "language_services/language_service_manager.h"
#include "process/group_shutdown.h"
#include "process/ownership_ledger.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "session/close_session.h"
#include "terminal/terminal_pool.h"

namespace {

using namespace ravel;
using namespace std::chrono_literals;

// The fake CLI starts a grandchild in its group, then answers as usual; its
// runs are recorded, so that the grandchild's pid can be read.
struct CloseSessions : bench::FakeClaudeSessions {
    CloseSessions()
        : FakeClaudeSessions({Json{{"spawn", "sleep 600"}}, Json{{"auto_control", "success"}},
                              Json{{"serve_turns", Json::object()}}}) {
        ::setenv("FAKE_CLAUDE_RECORD", (dir / "records").c_str(), 1);
        state->approval_state = std::make_shared<ApprovalServerState>();
    }
};

CloseSessions& sessions() {
    static CloseSessions f;
    return f;
}

bool running(pid_t pid) {
    auto st = proc::read_stat(pid);
    return st && !st->zombie();
}

// The ledger's shutdown of a registered leader and grandchild in one group;
// nothing when a step fails.
std::optional<double> ledger_group_shutdown_ms(std::filesystem::path const& workspace, int n) {
    SpawnOptions o{.argv = {"/bin/sh", "-c", "sleep 600 & exec sleep 600"}};
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    auto child = spawn(o);
    if (!child) return std::nullopt;
    auto reg = pid_tracker::register_session_workspace(static_cast<std::uint32_t>(child->pid()),
                                                       pid_tracker::OwnedProcessKind::ClaudeSession,
                                                       "baseline-" + std::to_string(n), workspace);
    if (!reg) {
        child->signal_group(SIGKILL);
        (void)child->wait();
        return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);  // the grandchild is up

    auto const start = std::chrono::steady_clock::now();
    auto permit = pid_tracker::start_group_shutdown(*reg, 500ms);
    bool done = false;
    if (permit) {
        (void)child->wait();
        if (pid_tracker::wait_for_target_exit(permit->record()) != pid_tracker::TargetExit::Exited)
            (void)permit->force_if_needed();
        auto finished = std::move(*permit).finish();
        done = finished && *finished != pid_tracker::ReleaseOutcome::StillRunning;
    }
    double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!child->reaped()) {
        child->signal_group(SIGKILL);
        (void)child->wait();
    }
    if (!done) return std::nullopt;
    return ms;
}

// The two are measured in turns within one loop, so that the load of a busy
// machine falls on both alike; the counters are the means per iteration.
void BM_close_session_against_ledger_group_shutdown(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& f = sessions();
    TerminalPool terminals;
    LanguageServiceManager languages;
    std::set<pid_t> seen_runs;
    double close_ms = 0;
    double ledger_ms = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto baseline = ledger_group_shutdown_ms(f.repo->path(), n);
        if (!baseline) {
            state.SkipWithError("the ledger's group shutdown failed");
            break;
        }
        ledger_ms += *baseline;
        auto info = f.start("bench " + std::to_string(n));
        if (!info) {
            state.SkipWithError(info.error().c_str());
            break;
        }
        auto run = test::wait_for_fake_run(f.dir / "records", [&](test::FakeRun const& r) {
            return !seen_runs.contains(r.pid) && r.event("spawned").has_value();
        });
        if (!run) {
            state.SkipWithError("the fake CLI started no grandchild");
            break;
        }
        seen_runs.insert(run->pid);
        pid_t const grandchild = run->event("spawned")->at("spawned").get<pid_t>();
        state.ResumeTiming();

        auto const start = Clock::now();
        auto closed = session::close_session(f.app, *f.state, terminals, languages, info->id, {});
        close_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        state.PauseTiming();
        if (!closed || !closed->process_closed) {
            state.SkipWithError(closed ? closed->error.value_or("not closed").c_str() : closed.error().c_str());
            break;
        }
        if (running(grandchild)) {
            state.SkipWithError("the grandchild outlived the close");
            break;
        }
        ++n;
        state.ResumeTiming();
    }
    if (n == 0) return;
    state.counters["close_session_ms"] = close_ms / n;
    state.counters["ledger_group_shutdown_ms"] = ledger_ms / n;
    state.counters["ratio"] = close_ms / ledger_ms;
}

BENCHMARK(BM_close_session_against_ledger_group_shutdown)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
