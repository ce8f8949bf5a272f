// The private copies of the index that reads hand git (git/read_index_copy.h),
// on a checkout of 100,000 files, whose index of about 9 MB each copy writes
// whole: get_git_change_diff of one unstaged file beside "git diff -- file",
// without kept readings and with the panel's (filled by get_git_changes
// first, as an open panel has them), and git_commit of every change beside
// "git commit -a", in turn within one loop on twin checkouts (the medians of
// both and of the pair ratios). Each with the copies in the system's
// temporary folder (TMPDIR as it is) and in the data folder's own
// ("temporary" there, where TMPDIR names a folder that does not exist; plain
// git runs under the same TMPDIR). Both checkouts are copies of one, their
// indexes settled so that no entry is racily clean. Our git runs are recorded
// as the application records them (recorded_git_runs.h), plain git's are
// not. The work happens in git children, so the times are wall times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "interleaved_pairs.h"
#include "large_checkouts.h"
#include "recorded_git_runs.h"

#include "git/git_runner.h"
#include "git/kept_readings.h"
#include "git_changes/change_diff.h"
#include "git_changes/changes_snapshot.h"
#include "git_write/commit.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

constexpr int kDirs = 1'000;
constexpr int kFilesPerDir = 100;
constexpr char const* kDiffed = "d500/f050.txt";
constexpr char const* kCommitted = "d000/f001.txt";

struct Twins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    int edits = 0;

    Twins() {
        // The repository lock, the write records and the data folder's
        // temporaries are the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        std::filesystem::create_directories(dir / "data");
        // The records of our git runs are made while TMPDIR is as it is.
        bench::git_runs();
        plain = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "plain", kDirs, kFilesPerDir));
        bench::copy_checkout(plain->path(), dir / "ours");
        ours = std::make_unique<test::GitRepo>(dir / "ours", false);
        bench::settle_index(*ours);
        bench::settle_index(*plain);
    }

    /// A new content of one file in both, the indexes settled when it is to
    /// be read as an unstaged change.
    void edit(char const* file, bool settle) {
        ++edits;
        for (auto* repo : {ours.get(), plain.get()}) {
            repo->write(file, "edit " + std::to_string(edits) + "\n");
            if (settle) bench::settle_index(*repo);
        }
    }
};

Twins& twins() {
    static Twins t;
    return t;
}

// TMPDIR for one round: as it is, or naming a folder that does not exist, so
// that the data folder's temporaries folder stands in for the system's.
class TemporariesFolder {
public:
    explicit TemporariesFolder(bool in_data_folder) {
        if (in_data_folder) env_.set("TMPDIR", (twins().dir / "no-such-folder").string());
    }

private:
    test::ScopedEnv env_;
};

void BM_one_file_diff_beside_git_diff(benchmark::State& state) {
    bool const with_kept = state.range(0) != 0;
    bool const in_data_folder = state.range(1) != 0;
    auto& t = twins();
    t.edit(kDiffed, /*settle=*/true);
    git::KeptReadings kept;
    if (with_kept) {
        bench::git_runs().recorded();
        auto changes = git_changes::get_git_changes(t.ours->path(), &kept);
        bench::git_runs().plain();
        if (!changes) {
            state.SkipWithError(git::op_error_text(changes.error()).c_str());
            return;
        }
    }
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        TemporariesFolder const temporaries(in_data_folder);
        bench::Section floor_section;
        auto plain = git::run_git_output(t.plain->path(), {"diff", "--", kDiffed});
        auto const floor = floor_section.elapsed();

        bench::git_runs().recorded();
        bench::Section ours_section;
        auto diff = git_changes::get_git_change_diff(t.ours->path(), kDiffed, git_changes::GitChangeArea::Unstaged,
                                                     with_kept ? &kept : nullptr);
        auto const ours = ours_section.elapsed();
        bench::git_runs().plain();
        if (!plain || !plain->success() || !diff) {
            state.SkipWithError(diff ? "plain git diff failed" : git::op_error_text(diff.error()).c_str());
            return;
        }
        if (diff->hunks.empty()) {
            state.SkipWithError("the diff has no hunk");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

void BM_git_commit_beside_git_commit_a(benchmark::State& state) {
    bool const in_data_folder = state.range(0) != 0;
    auto& t = twins();
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        t.edit(kCommitted, /*settle=*/false);
        TemporariesFolder const temporaries(in_data_folder);
        bench::Section floor_section;
        auto plain = git::run_git_output(t.plain->path(), {"commit", "-a", "-q", "-m", "change"});
        auto const floor = floor_section.elapsed();

        bench::git_runs().recorded();
        bench::Section ours_section;
        auto committed = git_write::git_commit_blocking(t.ours->path(), "change");
        auto const ours = ours_section.elapsed();
        bench::git_runs().plain();
        if (!plain || !plain->success() || !committed) {
            state.SkipWithError(committed ? "plain git commit -a failed" : git::op_error_text(committed.error()).c_str());
            return;
        }
        if (t.ours->git({"rev-parse", "HEAD^{tree}"}) != t.plain->git({"rev-parse", "HEAD^{tree}"})) {
            state.SkipWithError("the commits' trees differ");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

BENCHMARK(BM_one_file_diff_beside_git_diff)
    ->ArgNames({"kept", "in_data_folder"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK(BM_git_commit_beside_git_commit_a)
    ->ArgNames({"in_data_folder"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
