// Creating an isolated checkout against a plain "git worktree add" of the
// same repository of 20,000 files; each iteration removes what it made
// outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "git_worktree_baseline.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "worktree/worktree_creation.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    // A pointer because the repository is made in the constructor body, after the environment
    // variables have been set.
    std::unique_ptr<test::GitRepo> repo;
    Fixture() {
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "big"));
    }
};

// Built on first use and shared, so the large repository is generated once for both benchmarks.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_create_worktree(benchmark::State& state) {
    auto& f = fixture();
    int n = 0;
    for (auto _ : state) {
        // A fresh branch name per iteration. The count restarts with each call of this function,
        // which works because the checkout and its branch are handed to `remove_checkout` below.
        std::string branch = "bench-" + std::to_string(n++);
        auto info = worktree::create_worktree(f.repo->path(), branch, std::nullopt);
        state.PauseTiming();
        // Tested before `info->path` is used for the removal.
        if (!info) {
            state.SkipWithError(info.error().message.c_str());
            break;
        }
        bench::remove_checkout(f.repo->path(), info->path, branch);
        state.ResumeTiming();
    }
}

void BM_plain_git_worktree_add(benchmark::State& state) {
    auto& f = fixture();
    bench::plain_git_worktree_add(state, f.repo->path(), f.dir / "plain");
}

// A fixed count of ten keeps the library from searching for an iteration number with such slow
// operations.
BENCHMARK(BM_create_worktree)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_plain_git_worktree_add)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
