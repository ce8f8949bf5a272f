// The staging area against plain git on one repository of 20,000 files with a
// few changes: get_git_changes beside "git status --porcelain=v2 -z
// --untracked-files=all" as the user's terminal runs it (two state proofs around the status; the first
// proof's look at the working tree is that status), and stage_git_hunk end to
// end beside "git apply --cached" of the same patch; each alone and in turn
// with its floor within one loop; and the panel's refresh after an edit on
// two large changes (5,000 of 10,000 files changed, 50 of 100,000) beside the
// same status. The work happens in git children, so every benchmark runs on
// real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_pairs.h"

#include "git/git_runner.h"
#include "git/kept_readings.h"
#include "git/worktree_snapshot.h"
#include "git_changes/change_diff.h"
#include "git_changes/changes_snapshot.h"
#include "git_changes/hunk_staging.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

std::string const kBase = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n";
std::string const kEdited = "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n";

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;

    Fixture() {
        // The worktree lifecycle lock of the hunk action is the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "big"));
        repo->write("hunks.txt", kBase);
        repo->commit_all("hunk file");
        repo->write("d000/f000.txt", "changed\n");
        repo->write("d100/f050.txt", "changed\n");
        repo->git({"add", "d100/f050.txt"});
        repo->write("new/one.txt", "1\n");
        repo->write("hunks.txt", kEdited);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_get_git_changes(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    for (auto _ : state) {
        auto s = git_changes::get_git_changes(path);
        if (!s) state.SkipWithError(s.error().message.c_str());
        benchmark::DoNotOptimize(s);
    }
}

void BM_plain_git_status_porcelain_v2_z(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    for (auto _ : state) {
        auto out = test::run_git_in(path, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
        if (out.code != 0) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out);
    }
}

// One iteration stages the first hunk of hunks.txt; the index is put back
// outside the timing.
void BM_stage_git_hunk(benchmark::State& state) {
    auto& repo = *fixture().repo;
    git::KeptReadings kept;
    for (auto _ : state) {
        state.PauseTiming();
        repo.git({"reset", "-q", "--", "hunks.txt"});
        auto diff = git_changes::get_git_change_diff(repo.path(), "hunks.txt", git_changes::GitChangeArea::Unstaged,
                                                     &kept);
        if (!diff || diff->hunks.empty()) {
            state.SkipWithError("no hunk to stage");
            break;
        }
        state.ResumeTiming();
        auto r = git_changes::stage_git_hunk(repo.path(), "hunks.txt", diff->hunks[0].id, diff->proof, &kept);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}

// The first hunk of hunks.txt alone, as the hunk action applies it.
std::filesystem::path first_hunk_patch() {
    auto& repo = *fixture().repo;
    repo.git({"reset", "-q", "--", "hunks.txt"});
    auto diff = git_changes::get_git_change_diff(repo.path(), "hunks.txt", git_changes::GitChangeArea::Unstaged);
    std::string patch = diff->diff.substr(0, diff->diff.find("@@ ", diff->diff.find("@@ ") + 3));
    auto patch_file = fixture().dir / "hunk.patch";
    test::write_text(patch_file, patch);
    return patch_file;
}

bool apply_cached(std::filesystem::path const& patch_file) {
    auto out = git::run_git_output(fixture().repo->path(), {"apply", "--cached", "--recount", "--whitespace=nowarn",
                                                            "--", patch_file.string()});
    return out && out->success();
}

void BM_plain_git_apply_cached(benchmark::State& state) {
    auto& repo = *fixture().repo;
    auto const patch_file = first_hunk_patch();
    for (auto _ : state) {
        state.PauseTiming();
        repo.git({"reset", "-q", "--", "hunks.txt"});
        state.ResumeTiming();
        if (!apply_cached(patch_file)) state.SkipWithError("git apply failed");
    }
}

void BM_get_git_changes_beside_git_status(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        bench::Section floor_section;
        auto out = test::run_git_in(path, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
        auto const floor = floor_section.elapsed();
        bench::Section ours_section;
        auto s = git_changes::get_git_changes(path);
        auto const ours = ours_section.elapsed();
        if (out.code != 0 || !s) {
            state.SkipWithError("a status failed");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

void BM_stage_git_hunk_beside_git_apply_cached(benchmark::State& state) {
    auto& repo = *fixture().repo;
    auto const patch_file = first_hunk_patch();
    bench::InterleavedPairs pairs;
    // As in the application: the diff the user reviewed and the hunk action
    // share the panel's kept readings.
    git::KeptReadings kept;
    for (auto _ : state) {
        repo.git({"reset", "-q", "--", "hunks.txt"});
        bench::Section floor_section;
        bool const applied = apply_cached(patch_file);
        auto const floor = floor_section.elapsed();
        repo.git({"reset", "-q", "--", "hunks.txt"});
        auto diff = git_changes::get_git_change_diff(repo.path(), "hunks.txt", git_changes::GitChangeArea::Unstaged,
                                                     &kept);
        if (!applied || !diff || diff->hunks.empty()) {
            state.SkipWithError("no hunk to stage");
            return;
        }
        bench::Section ours_section;
        auto r = git_changes::stage_git_hunk(repo.path(), "hunks.txt", diff->hunks[0].id, diff->proof, &kept);
        auto const ours = ours_section.elapsed();
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

// A second look at an unchanged checkout (the hunk action makes about five,
// the first from the diff's kept reading) beside a plain status.
void BM_second_look_beside_git_status(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    // The first look keeps git's refresh of the index, as the panel's does, so
    // that no entry is racy for the second.
    auto first = git::read_working_tree(path);
    if (!first) {
        state.SkipWithError("no first look");
        return;
    }
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        bench::Section floor_section;
        auto out = git::run_git_output_read_only(path, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
        auto const floor = floor_section.elapsed();
        bench::Section ours_section;
        auto again = git::reread_working_tree(path, *first);
        auto const ours = ours_section.elapsed();
        if (!out || !out->success() || !again || again->tree != first->tree) {
            state.SkipWithError("a look failed");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

// A large change, and one changed file edited again before each refresh:
// the panel, with its kept readings, beside a plain status (each after an
// edit of its own). Half of 10,000 files changed, or 50 of 100,000.
struct LargeChangeFixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::vector<std::string> changed;
    int edits = 0;

    LargeChangeFixture(int dirs, int files_per_dir, std::vector<std::string> changed_files)
        : changed(std::move(changed_files)) {
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "large", dirs, files_per_dir));
        for (auto const& name : changed) repo->write(name, "changed\n");
        // A first status settles the index's stat data, as an open panel has.
        repo->git({"status", "--porcelain"});
    }

    void edit_one() {
        repo->write(changed[static_cast<std::size_t>(edits) % changed.size()], "edited " + std::to_string(edits) + "\n");
        ++edits;
    }
};

std::string file_name(int d, int f) {
    char name[64];
    std::snprintf(name, sizeof name, "d%03d/f%03d.txt", d, f);
    return name;
}

LargeChangeFixture& half_changed() {
    static LargeChangeFixture f = [] {
        std::vector<std::string> names;
        for (int f = 0; f < 100; ++f)
            for (int d = 0; d < 100; d += 2) names.push_back(file_name(d, f));
        return LargeChangeFixture(100, 100, std::move(names));
    }();
    return f;
}

LargeChangeFixture& few_changed() {
    static LargeChangeFixture f = [] {
        std::vector<std::string> names;
        for (int i = 0; i < 50; ++i) names.push_back(file_name(i * 20, i));
        return LargeChangeFixture(1000, 100, std::move(names));
    }();
    return f;
}

void BM_get_git_changes_edited_beside_git_status(benchmark::State& state, LargeChangeFixture& (*fixture)()) {
    auto& f = fixture();
    auto const& path = f.repo->path();
    git::KeptReadings kept;
    if (!git_changes::get_git_changes(path, &kept)) {
        state.SkipWithError("no first reading");
        return;
    }
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        f.edit_one();
        bench::Section floor_section;
        auto out = test::run_git_in(path, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
        auto const floor = floor_section.elapsed();
        f.edit_one();
        bench::Section ours_section;
        auto s = git_changes::get_git_changes(path, &kept);
        auto const ours = ours_section.elapsed();
        if (out.code != 0 || !s || s->files.size() != f.changed.size()) {
            state.SkipWithError("a status failed");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

BENCHMARK(BM_get_git_changes)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_plain_git_status_porcelain_v2_z)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_stage_git_hunk)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_plain_git_apply_cached)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_get_git_changes_beside_git_status)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
BENCHMARK(BM_second_look_beside_git_status)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
BENCHMARK_CAPTURE(BM_get_git_changes_edited_beside_git_status, 5000_of_10000, &half_changed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_get_git_changes_edited_beside_git_status, 50_of_100000, &few_changed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK(BM_stage_git_hunk_beside_git_apply_cached)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
