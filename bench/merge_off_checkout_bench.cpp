// merge_branch of a branch that changes 5,000 files, made off the checkout
// (the merge tree and commit in the object database, then the proven branch
// move with the files following), beside plain "git merge --no-ff" of the
// same branch in a twin repository (merge_twins.h says how they are timed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "merge_twins.h"

namespace {

using namespace ravel;

constexpr int kDirs = 50;
constexpr int kFilesPerDir = 100;

void BM_merge_off_checkout_beside_git_merge(benchmark::State& state) {
    bench::MergeTwins const twins(kDirs, kFilesPerDir, [](test::GitRepo& repo) {
        // The feature changes every file; main has a commit of its own.
        repo.git({"switch", "-q", "-c", "feature"});
        for (int d = 0; d < kDirs; ++d)
            for (int f = 0; f < kFilesPerDir; ++f) {
                char name[64];
                std::snprintf(name, sizeof name, "d%03d/f%03d.txt", d, f);
                repo.write(name, "feature " + std::to_string(d) + " " + std::to_string(f) + "\n");
            }
        repo.commit_all("feature work");
        repo.git({"switch", "-q", "main"});
        repo.write("main.txt", "main\n");
        repo.commit_all("main work");
    });
    bench::time_merge_beside_git_merge(state, twins);
}

BENCHMARK(BM_merge_off_checkout_beside_git_merge)->Unit(benchmark::kMillisecond)->Iterations(11)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
