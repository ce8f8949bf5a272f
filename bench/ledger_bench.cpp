// Benchmarks of the process-ownership ledger with real processes: registering
// and settling 1,000 records, and the verified shutdown of a 20-process group.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "process/group_shutdown.h"
#include "process/ledger_files.h"
#include "process/ownership_ledger.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
namespace pt = pid_tracker;

constexpr int kRecords = 1000;

// A fresh ledger in a temporary application data directory; orphans of the
// benchmark's children are reaped here.
struct Ledger {
    test::TempDir dir;
    Ledger() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
    }
    ~Ledger() {
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        int status;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
    }
};

Child start(std::string script) {
    SpawnOptions o{.argv = {"/bin/sh", "-c", std::move(script)}, .out = Stdio::Null, .err = Stdio::Null};
    auto child = spawn(o);
    if (!child) std::abort();
    return std::move(*child);
}

std::vector<Child> start_sleepers(int n) {
    std::vector<Child> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out.push_back(start("exec sleep 600"));
    return out;
}

void kill_all(std::vector<Child>& children) {
    for (auto& c : children) c.signal(SIGKILL);
    for (auto& c : children) (void)c.wait();
}

std::vector<pt::ProcessRegistration> register_all(std::vector<Child> const& children) {
    std::vector<pt::ProcessRegistration> out;
    out.reserve(children.size());
    for (auto const& c : children) {
        auto r = pt::register_process(static_cast<std::uint32_t>(c.pid()), pt::OwnedProcessKind::LanguageServer);
        if (!r) std::abort();
        out.push_back(std::move(*r));
    }
    return out;
}

// Registration of 1,000 live processes into an empty ledger (each
// registration scans the records written before it).
void BM_Register1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Ledger ledger;
        auto children = start_sleepers(kRecords);
        state.ResumeTiming();
        auto registrations = register_all(children);
        benchmark::DoNotOptimize(registrations.data());
        state.PauseTiming();
        kill_all(children);
        state.ResumeTiming();
    }
    state.counters["records"] = kRecords;
}

// The exit settlement of 1,000 live registered processes: SIGKILL to each
// verified target, the wait for its exit, exact removal.
void BM_SettleLive1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Ledger ledger;
        auto children = start_sleepers(kRecords);
        auto registrations = register_all(children);
        state.ResumeTiming();
        auto report = pt::cleanup_current_instance_sync();
        state.PauseTiming();
        if (!report || report->terminated != kRecords) state.SkipWithError("settlement did not terminate all");
        kill_all(children);
        state.ResumeTiming();
    }
    state.counters["records"] = kRecords;
}

// complete_exit for 1,000 registrations whose processes have exited.
void BM_CompleteExit1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Ledger ledger;
        auto children = start_sleepers(kRecords);
        auto registrations = register_all(children);
        kill_all(children);
        state.ResumeTiming();
        for (auto const& r : registrations)
            if (auto out = pt::complete_exit(r); !out || *out != pt::ReleaseOutcome::Removed)
                state.SkipWithError("complete_exit did not remove a record");
    }
    state.counters["records"] = kRecords;
}

// A verified group shutdown of a 20-process tree (a shell and 19 members):
// TERM, the wait until the group is gone, finish. With the argument 1 the
// tree ignores TERM, and the KILL stage ends it after a zero grace period.
void BM_GroupShutdown20(benchmark::State& state) {
    bool const ignore_term = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        Ledger ledger;
        std::string script = ignore_term ? "trap '' TERM; " : "";
        for (int i = 0; i < 19; ++i) script += "sleep 600 & ";
        script += "wait";
        Child tree = start(script);
        // Wait until all 19 members exist.
        while (pt::target_state({static_cast<std::uint32_t>(tree.pid()), *proc::birth_identity(tree.pid())}, true) !=
               pt::OwnedTargetState::Running)
            std::this_thread::sleep_for(1ms);
        for (;;) {
            int members = 0;
            for (auto const& m : proc::group_members(tree.pid())) members += !m.zombie();
            if (members == 20) break;
            std::this_thread::sleep_for(1ms);
        }
        auto registration = pt::register_process(static_cast<std::uint32_t>(tree.pid()),
                                                 pt::OwnedProcessKind::IntegratedTerminalGroup);
        if (!registration) std::abort();
        state.ResumeTiming();

        auto permit = pt::start_group_shutdown(*registration, ignore_term ? 0ns : 2s);
        if (!permit) std::abort();
        if (ignore_term) (void)permit->force_if_needed();
        while (!pt::is_gone(pt::owned_target_state(registration->record()))) std::this_thread::sleep_for(1ms);
        auto finished = std::move(*permit).finish();
        if (!finished || *finished != pt::ReleaseOutcome::Removed) state.SkipWithError("the record was not removed");

        state.PauseTiming();
        (void)tree.wait();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Register1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettleLive1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteExit1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupShutdown20)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel
