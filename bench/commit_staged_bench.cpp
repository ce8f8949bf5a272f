// commit_staged of a small staged change beside plain "git commit" of the
// same change in a twin repository, in turn within one loop (the medians of
// both and of the pair ratios): on a repository without hooks and on one
// whose only hook is a trivial pre-commit. The reviewed HEAD and index tree
// are read before each timed commit, as the panel read them when it showed
// them. Our git runs are recorded as the application records them
// (recorded_git_runs.h), plain git's are not. The work happens in git
// children, so the times are wall times.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "interleaved_pairs.h"
#include "recorded_git_runs.h"

#include "git/git_runner.h"
#include "git_changes/commit_staged.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Twins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    int round = 0;

    explicit Twins(bool pre_commit_hook) {
        // The repository lock and the write records are the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ours = std::make_unique<test::GitRepo>(dir / "ours");
        plain = std::make_unique<test::GitRepo>(dir / "plain");
        for (auto* repo : {ours.get(), plain.get()}) {
            for (int i = 0; i < 20; ++i) repo->write("src/f" + std::to_string(i) + ".txt", "line\n");
            repo->commit_all("first");
            if (pre_commit_hook) {
                auto hook = repo->path() / ".git" / "hooks" / "pre-commit";
                test::write_text(hook, "#!/bin/sh\nexit 0\n");
                ::chmod(hook.c_str(), 0755);
            }
        }
    }

    // The same small change staged in a repository.
    void stage(test::GitRepo const& repo) const {
        repo.write("src/f3.txt", "line " + std::to_string(round) + "\n");
        repo.git({"add", "src/f3.txt"});
    }
};

void commit_beside_plain_git(benchmark::State& state, bool pre_commit_hook) {
    Twins twins(pre_commit_hook);
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        ++twins.round;
        twins.stage(*twins.plain);
        bench::git_runs().plain();
        bench::Section floor_section;
        auto plain = git::run_git_output(twins.plain->path(), {"commit", "-q", "-m", "change"});
        auto const floor = floor_section.elapsed();

        twins.stage(*twins.ours);
        auto const head = twins.ours->git({"rev-parse", "HEAD"});
        auto const tree = twins.ours->git({"write-tree"});
        bench::git_runs().recorded();
        bench::Section ours_section;
        auto committed = git_changes::commit_staged(twins.ours->path(), "change", false, head, tree);
        auto const ours = ours_section.elapsed();
        if (!plain || !plain->success() || !committed) {
            state.SkipWithError(committed ? "plain git commit failed" : committed.error().raw.c_str());
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    bench::git_runs().plain();
    pairs.report(state);
}

void BM_commit_staged_beside_git_commit(benchmark::State& state) { commit_beside_plain_git(state, false); }
void BM_commit_staged_beside_git_commit_with_pre_commit_hook(benchmark::State& state) {
    commit_beside_plain_git(state, true);
}

BENCHMARK(BM_commit_staged_beside_git_commit)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
BENCHMARK(BM_commit_staged_beside_git_commit_with_pre_commit_hook)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
