// Starting an isolated session (create_session with the fake `claude` CLI:
// detection, disk admissions, the checkout, the durable row, the spawn and
// the publication) against a plain "git worktree add" of the same repository
// of 20,000 files; each iteration ends the session and removes what both
// made outside the timing.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "git_worktree_baseline.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;

    Fixture() {
        spdlog::set_level(spdlog::level::warn);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        std::filesystem::create_directories(dir / "data");
        test::install_fake_claude(dir / "home/.local/bin");
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "big"));
        state = std::make_shared<AppState>(Database::open((dir / "data" / "ravelthorn.db").string()).value());
        shell->states().manage(state);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Stops the session's CLI and forgets the session.
void end_session(Fixture& f, SessionInfo const& info) {
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = f.state->process_handles.lock();
        if (auto it = handles->find(info.id); it != handles->end()) {
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    if (handle) std::move(*handle).shutdown();
    f.state->sessions.lock()->erase(info.id);
    (void)delete_session(*f.state->db, info.id);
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
        bool const added = bench::add_plain_worktree(f.repo->path(), path, branch);
        git_ms += std::chrono::duration<double, std::milli>(Clock::now() - git_start).count();
        if (!added) {
            state.SkipWithError("git worktree add failed");
            break;
        }
        bench::remove_checkout(f.repo->path(), path, branch);
        state.ResumeTiming();

        auto const session_start = Clock::now();
        session::CreateSessionRequest request;
        request.project_path = f.repo->path().string();
        request.isolation = "worktree";
        request.name = "bench " + std::to_string(n);
        auto info = session::create_session(f.app, *f.state, request);
        session_ms += std::chrono::duration<double, std::milli>(Clock::now() - session_start).count();
        state.PauseTiming();
        if (!info) {
            state.SkipWithError(info.error().c_str());
            break;
        }
        end_session(f, *info);
        bench::remove_checkout(f.repo->path(), info->worktree_path.value_or(""), info->branch.value_or(""));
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
