// merge_branch of a small branch into a checkout of 200 files with no hooks
// of the repository's (the merge commit made off the checkout, then the
// proven branch move with the files following), beside plain "git merge
// --no-ff" of the same branch in a twin repository (merge_twins.h says how
// they are timed): a branch that changes one file, one that changes 100
// files, and one main could fast-forward to (both still make a merge
// commit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "merge_twins.h"

namespace {

using namespace ravel;

constexpr int kDirs = 2;
constexpr int kFilesPerDir = 100;

// What the merged branch brings.
enum Shape : int { OneFile, HundredFiles, FastForwardable };

void BM_merge_in_checkout_beside_git_merge(benchmark::State& state) {
    auto const shape = static_cast<Shape>(state.range(0));
    bench::MergeTwins const twins(kDirs, kFilesPerDir, [shape](test::GitRepo& repo) {
        int const changed = shape == HundredFiles ? 100 : 1;
        repo.git({"switch", "-q", "-c", "feature"});
        for (int i = 0; i < changed; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "d%03d/f%03d.txt", i / kFilesPerDir, i % kFilesPerDir);
            repo.write(name, "feature " + std::to_string(i) + "\n");
        }
        repo.commit_all("feature work");
        repo.git({"switch", "-q", "main"});
        if (shape != FastForwardable) {
            repo.write("main.txt", "main\n");
            repo.commit_all("main work");
        }
    });
    bench::time_merge_beside_git_merge(state, twins);
}

BENCHMARK(BM_merge_in_checkout_beside_git_merge)
    ->ArgName("shape")
    ->Arg(OneFile)
    ->Arg(HundredFiles)
    ->Arg(FastForwardable)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
