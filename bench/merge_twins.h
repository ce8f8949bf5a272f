// Two twin repositories a merge benchmark times against each other: one the
// application's merge_branch merges feature into, one plain "git merge
// --no-ff" merges it into, in turn within one loop (the medians of both and
// of the pair ratios). The preview the merge takes its reviewed commits from
// is read before each timed merge, as the panel showed it. Between rounds
// both checkouts go back to the commit before the merge, and the index is
// written once more a second later, so no entry is racily clean (a checkout
// the user works in is not). The work happens in git children, so the times
// are wall times.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "interleaved_pairs.h"

#include "git/git_runner.h"
#include "git_write/merge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::bench {

/// The twins, each a repository of dirs folders of files_per_dir files on
/// main, with a branch feature that make_branch makes (it is left on main,
/// at the commit the merge goes into).
struct MergeTwins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    std::string base;

    MergeTwins(int dirs, int files_per_dir, std::function<void(test::GitRepo&)> const& make_branch) {
        // The repository lock and the write records are the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        // Equal commits get equal ids in both.
        ::setenv("GIT_AUTHOR_DATE", "1700000000 +0000", 1);
        ::setenv("GIT_COMMITTER_DATE", "1700000000 +0000", 1);
        ours = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "ours", dirs, files_per_dir));
        plain = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "plain", dirs, files_per_dir));
        for (auto* repo : {ours.get(), plain.get()}) {
            make_branch(*repo);
            base = repo->git({"rev-parse", "HEAD"});
        }
    }

    /// Both checkouts back before the merge, their indexes written again a
    /// second after the files.
    void rewind() const {
        for (auto* repo : {ours.get(), plain.get()}) repo->git({"reset", "-q", "--hard", base});
        ::usleep(1'100'000);
        for (auto* repo : {ours.get(), plain.get()}) repo->git({"status", "--porcelain"});
    }
};

/// Times merge_branch of feature in twins.ours beside plain git's merge in
/// twins.plain, every iteration; the two must make the same merge commit.
inline void time_merge_beside_git_merge(benchmark::State& state, MergeTwins const& twins) {
    InterleavedPairs pairs;
    for (auto _ : state) {
        twins.rewind();
        Section floor_section;
        auto plain = git::run_git_output(twins.plain->path(), {"merge", "-q", "--no-ff", "refs/heads/feature"});
        auto const floor = floor_section.elapsed();

        auto preview = git_write::merge_branch_preview(twins.ours->path(), "feature");
        if (!preview) {
            state.SkipWithError(preview.error().message.c_str());
            return;
        }
        Section ours_section;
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

}  // namespace ravel::bench
