// Starting an isolated session (create_session with the fake `claude` CLI:
// detection, disk admissions, the checkout, the durable row, the spawn and
// the publication) against a plain "git worktree add" of the same repository
// of 20,000 files; each iteration ends the session and removes what both
// made outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "fake_claude_session.h"
#include "git_worktree_baseline.h"
#include "session/create_session.h"
#include "support/git_repo.h"

namespace {

using namespace ravel;

// The session set-up with a large repository beside its small project.
struct Fixture : bench::FakeClaudeSessions {
    std::unique_ptr<test::GitRepo> big = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "big"));
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The two are measured in turns within one loop, so that the load of a busy
// machine falls on both alike; the counters are the means per iteration.
void BM_create_session_against_git_worktree_add(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& f = fixture();
    double session_ms = 0;
    double git_ms = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string const branch = "plain-" + std::to_string(n);
        std::string const path = (f.dir / "plain" / branch).string();
        auto const git_start = Clock::now();
        bool const added = bench::add_plain_worktree(f.big->path(), path, branch);
        git_ms += std::chrono::duration<double, std::milli>(Clock::now() - git_start).count();
        if (!added) {
            state.SkipWithError("git worktree add failed");
            break;
        }
        bench::remove_checkout(f.big->path(), path, branch);
        state.ResumeTiming();

        auto const session_start = Clock::now();
        session::CreateSessionRequest request;
        request.project_path = f.big->path().string();
        request.isolation = "worktree";
        request.name = "bench " + std::to_string(n);
        auto info = session::create_session(f.app, *f.state, request);
        session_ms += std::chrono::duration<double, std::milli>(Clock::now() - session_start).count();
        state.PauseTiming();
        if (!info) {
            state.SkipWithError(info.error().c_str());
            break;
        }
        f.end(info->id);
        bench::remove_checkout(f.big->path(), info->worktree_path.value_or(""), info->branch.value_or(""));
        ++n;
        state.ResumeTiming();
    }
    if (n == 0) return;
    state.counters["create_session_ms"] = session_ms / n;
    state.counters["git_worktree_add_ms"] = git_ms / n;
    state.counters["ratio"] = session_ms / git_ms;
}

BENCHMARK(BM_create_session_against_git_worktree_add)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
