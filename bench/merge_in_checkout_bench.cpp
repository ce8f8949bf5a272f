// merge_branch of a small branch into a checkout of 200 files with no hooks
// of the repository's (the merge commit made off the checkout, then the
// proven branch move with the files following), beside plain "git merge
// --no-ff" of the same branch in a twin repository, in turn within one loop
// (the medians of both and of the pair ratios): a branch that changes one
// file, one that changes 100 files, and one main could fast-forward to
// (both still make a merge commit). The preview the merge takes its
// reviewed commits from is read before each timed merge, as the panel
// showed it. Between rounds both checkouts go back to the commit before the
// merge, and the index is written once more a second later, so no entry is
// racily clean. The work happens in git children, so the times are wall
// times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "interleaved_pairs.h"

#include "git/git_runner.h"
#include "git_write/merge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

constexpr int kDirs = 2;
constexpr int kFilesPerDir = 100;

// What the merged branch brings.
enum Shape : int { OneFile, HundredFiles, FastForwardable };

struct Twins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    std::string base;

    explicit Twins(Shape shape) {
        // The repository lock and the write records are the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        // Equal commits get equal ids in both.
        ::setenv("GIT_AUTHOR_DATE", "1700000000 +0000", 1);
        ::setenv("GIT_COMMITTER_DATE", "1700000000 +0000", 1);
        ours = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "ours", kDirs, kFilesPerDir));
        plain = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "plain", kDirs, kFilesPerDir));
        int const changed = shape == HundredFiles ? 100 : 1;
        for (auto* repo : {ours.get(), plain.get()}) {
            repo->git({"switch", "-q", "-c", "feature"});
            for (int i = 0; i < changed; ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "d%03d/f%03d.txt", i / kFilesPerDir, i % kFilesPerDir);
                repo->write(name, "feature " + std::to_string(i) + "\n");
            }
            repo->commit_all("feature work");
            repo->git({"switch", "-q", "main"});
            if (shape != FastForwardable) {
                repo->write("main.txt", "main\n");
                repo->commit_all("main work");
            }
            base = repo->git({"rev-parse", "HEAD"});
        }
    }

    // Both checkouts back before the merge, their indexes written again a
    // second after the files.
    void rewind() const {
        for (auto* repo : {ours.get(), plain.get()}) repo->git({"reset", "-q", "--hard", base});
        ::usleep(1'100'000);
        for (auto* repo : {ours.get(), plain.get()}) repo->git({"status", "--porcelain"});
    }
};

void BM_merge_in_checkout_beside_git_merge(benchmark::State& state) {
    Twins twins(static_cast<Shape>(state.range(0)));
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        twins.rewind();
        bench::Section floor_section;
        auto plain = git::run_git_output(twins.plain->path(), {"merge", "-q", "--no-ff", "refs/heads/feature"});
        auto const floor = floor_section.elapsed();

        auto preview = git_write::merge_branch_preview(twins.ours->path(), "feature");
        if (!preview) {
            state.SkipWithError(preview.error().message.c_str());
            return;
        }
        bench::Section ours_section;
        auto merged = git_write::merge_branch(
            twins.ours->path(), {"feature", preview->target_branch, preview->source_sha, preview->target_sha, {}});
        auto const ours = ours_section.elapsed();
        if (!plain || !plain->success() || !merged) {
            state.SkipWithError(merged ? "plain git merge failed" : merged.error().raw.c_str());
            return;
        }
        // The same merge commit in both.
        if (twins.ours->git({"rev-parse", "HEAD"}) != twins.plain->git({"rev-parse", "HEAD"})) {
            state.SkipWithError("the merges differ");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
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
