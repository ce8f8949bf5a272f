// merge_branch of a branch that changes 5,000 files, made off the checkout
// (the merge tree and commit in the object database, then the proven branch
// move with the files following), beside plain "git merge --no-ff" of the
// same branch in a twin repository (merge_twins.h says how they are timed):
// on a checkout of those 5,000 files and on ones of 20,000 and 100,000, each
// with its stat data fresh and with every entry's stat data stale (the twins
// copied with "cp -a").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "merge_twins.h"

namespace {

using namespace ravel;

constexpr int kFilesPerDir = 100;
// The feature changes every file of the first 50 folders.
constexpr int kChangedDirs = 50;

void BM_merge_off_checkout_beside_git_merge(benchmark::State& state) {
    int const dirs = static_cast<int>(state.range(0)) / kFilesPerDir;
    auto const stat_data = state.range(1) ? bench::StatData::Stale : bench::StatData::Fresh;
    bench::MergeTwins const twins(
        dirs, kFilesPerDir,
        [](test::GitRepo& repo) {
            // main has a commit of its own.
            repo.git({"switch", "-q", "-c", "feature"});
            for (int d = 0; d < kChangedDirs; ++d)
                for (int f = 0; f < kFilesPerDir; ++f) {
                    char name[64];
                    std::snprintf(name, sizeof name, "d%03d/f%03d.txt", d, f);
                    repo.write(name, "feature " + std::to_string(d) + " " + std::to_string(f) + "\n");
                }
            repo.commit_all("feature work");
            repo.git({"switch", "-q", "main"});
            repo.write("main.txt", "main\n");
            repo.commit_all("main work");
        },
        stat_data);
    bench::time_merge_beside_git_merge(state, twins);
}

BENCHMARK(BM_merge_off_checkout_beside_git_merge)
    ->ArgNames({"files", "stale"})
    ->ArgsProduct({{5'000, 20'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
