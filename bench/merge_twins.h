// Two twin repositories a merge benchmark times against each other: one the
// application's merge_branch merges feature into, one plain "git merge
// --no-ff" merges it into, in turn within one loop (the medians of both and
// of the pair ratios). The preview the merge takes its reviewed commits from
// is read before each timed merge, as the panel showed it. Between rounds
// both checkouts go back to the commit before the merge, and the index is
// written once more a second later, so no entry is racily clean (a checkout
// the user works in is not); twins with stale stat data are copies made with
// "cp -a" after the branch, whose indexes as the copies came are put back
// after that, so every entry's stat data are stale (large_checkouts.h). The
// work happens in git children, so the times are wall times.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "interleaved_pairs.h"
#include "large_checkouts.h"

#include "git/git_runner.h"
#include "git_write/merge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::bench {

/// Whether the twins' indexes hold their files' stat data when a merge starts.
enum class StatData { Fresh, Stale };

/// The twins, each a repository of dirs folders of files_per_dir files on
/// main, with a branch feature that make_branch makes (it is left on main,
/// at the commit the merge goes into).
struct MergeTwins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    std::string base;
    std::optional<SavedIndex> ours_stale;
    std::optional<SavedIndex> plain_stale;

    MergeTwins(int dirs, int files_per_dir, std::function<void(test::GitRepo&)> const& make_branch,
               StatData stat_data = StatData::Fresh) {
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
        if (stat_data == StatData::Stale) {
            for (auto* twin : {&ours, &plain}) {
                auto const copy = (*twin)->path().string() + "-copy";
                copy_checkout((*twin)->path(), copy);
                std::filesystem::remove_all((*twin)->path());
                *twin = std::make_unique<test::GitRepo>(copy, false);
            }
            ours_stale.emplace(*ours, dir / "ours.index");
            plain_stale.emplace(*plain, dir / "plain.index");
        }
    }

    /// Both checkouts back before the merge, their indexes written again a
    /// second after the files, or with stale stat data, the copies' indexes
    /// put back.
    void rewind() const {
        for (auto* repo : {ours.get(), plain.get()}) repo->git({"reset", "-q", "--hard", base});
        ::usleep(1'100'000);
        for (auto* repo : {ours.get(), plain.get()}) repo->git({"status", "--porcelain"});
        for (auto const* stale : {&ours_stale, &plain_stale})
            if (*stale) (*stale)->put_back();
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
