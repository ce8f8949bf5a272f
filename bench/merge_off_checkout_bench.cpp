// merge_branch of a branch that changes 5,000 files, made off the checkout
// (the merge tree and commit in the object database, then the proven branch
// move with the files following), beside plain "git merge --no-ff" of the
// same branch in a twin repository, in turn within one loop (the medians of
// both and of the pair ratios). The preview the merge takes its reviewed
// commits from is read before each timed merge, as the panel showed it.
// Between rounds both checkouts go back to the commit before the merge, and
// the index is written once more a second later, so no entry is racily clean
// (a checkout the user works in is not). The work happens in git children,
// so the times are wall times.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

constexpr int kDirs = 50;
constexpr int kFilesPerDir = 100;

struct Twins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    std::string base;

    Twins() {
        // The repository lock and the write records are the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        // Equal commits get equal ids in both.
        ::setenv("GIT_AUTHOR_DATE", "1700000000 +0000", 1);
        ::setenv("GIT_COMMITTER_DATE", "1700000000 +0000", 1);
        ours = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "ours", kDirs, kFilesPerDir));
        plain = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "plain", kDirs, kFilesPerDir));
        for (auto* repo : {ours.get(), plain.get()}) {
            // The feature changes every file; main has a commit of its own.
            repo->git({"switch", "-q", "-c", "feature"});
            for (int d = 0; d < kDirs; ++d)
                for (int f = 0; f < kFilesPerDir; ++f) {
                    char name[64];
                    std::snprintf(name, sizeof name, "d%03d/f%03d.txt", d, f);
                    repo->write(name, "feature " + std::to_string(d) + " " + std::to_string(f) + "\n");
                }
            repo->commit_all("feature work");
            repo->git({"switch", "-q", "main"});
            repo->write("main.txt", "main\n");
            base = repo->commit_all("main work");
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

void BM_merge_off_checkout_beside_git_merge(benchmark::State& state) {
    Twins twins;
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

BENCHMARK(BM_merge_off_checkout_beside_git_merge)->Unit(benchmark::kMillisecond)->Iterations(11)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
