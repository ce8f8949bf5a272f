// The git views against plain git on one repository of 20,000 files with a
// few changes, side by side: get_git_status against "git status
// --porcelain=v2", get_git_log against "git log", get_git_diff against "git diff"
// (also in turn within one loop, with the spread of the ratio), plain git run
// as the user's terminal runs it (writing the refreshed index back); and one
// git run recorded as the application records it beside the same run as
// plain git. The views' git runs are recorded (recorded_git_runs.h), plain git's
// are not. The work happens in git children, so every benchmark runs on real
// time.
#include <fcntl.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "git/diff_view.h"
#include "git/git_runner.h"
#include "git/kept_readings.h"
#include "git/log_view.h"
#include "git/status_view.h"
#include "interleaved_pairs.h"
#include "recorded_git_runs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "big"));
        // 49 more commits, so the log has 50 to show. Only the first names its
        // parent: fast-import resolves "from" against the refs as they were
        // before the stream, and later commits follow the branch's new tip.
        std::string stream;
        for (int i = 0; i < 49; ++i) {
            std::string msg = "change " + std::to_string(i);
            std::string data = "revision " + std::to_string(i) + "\n";
            stream += "commit refs/heads/main\ncommitter Test Author <author@example.com> " +
                      std::to_string(1700000100 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg +
                      "\n" + (i == 0 ? "from refs/heads/main^0\n" : "") + "M 100644 inline d000/f001.txt\ndata " +
                      std::to_string(data.size()) + "\n" + data + "\n";
        }
        repo->git({"fast-import", "--quiet"}, stream, {"MALLOC_TOP_PAD_=134217728", "MALLOC_TRIM_THRESHOLD_=268435456"});
        repo->git({"reset", "-q", "--hard"});
        if (repo->git({"rev-list", "--count", "HEAD"}) != "50") {
            std::fprintf(stderr, "git bench fixture: expected 50 commits\n");
            std::abort();
        }
        repo->write("d000/f000.txt", "changed\n");
        repo->write("d100/f050.txt", "changed\n");
        repo->git({"add", "d100/f050.txt"});
        repo->write("d199/f099.txt", "changed\n");
        repo->write("new/one.txt", "1\n");
        repo->write("new/two.txt", "2\n");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The same repository with its index settled: every file's times a few
// seconds back and the index written after them, as any later git command
// that writes the index leaves it. A checkout written in the same second as
// its index leaves every entry "racily clean", and git then reads and hashes
// every file on each look (and again on each write of an index copied from
// it) until something writes the index anew.
Fixture& settled_fixture() {
    static Fixture* f = [] {
        auto* made = new Fixture;
        auto const& top = made->repo->path();
        timespec const past{::time(nullptr) - 10, 0};
        timespec const times[2] = {past, past};
        for (auto const& entry : std::filesystem::recursive_directory_iterator(top)) {
            if (entry.path().filename() == ".git") continue;
            if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        made->repo->git({"update-index", "-q", "--really-refresh"});
        return made;
    }();
    return *f;
}

void plain_git(benchmark::State& state, std::vector<std::string> const& args) {
    auto const& path = fixture().repo->path();
    bench::git_runs().plain();
    for (auto _ : state) {
        auto out = test::run_git_in(path, args);
        if (out.code != 0) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_get_git_status(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    bench::git_runs().recorded();
    for (auto _ : state) benchmark::DoNotOptimize(git::get_git_status_blocking(path).value());
}
void BM_plain_git_status_porcelain_v2(benchmark::State& state) { plain_git(state, {"status", "--porcelain=v2"}); }

void BM_get_git_log(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    bench::git_runs().recorded();
    for (auto _ : state) benchmark::DoNotOptimize(git::get_git_log(path, 50));
}
void BM_plain_git_log(benchmark::State& state) { plain_git(state, {"log"}); }

void BM_get_git_diff(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    bench::git_runs().recorded();
    for (auto _ : state) benchmark::DoNotOptimize(git::get_git_diff(path, std::nullopt));
}
void BM_plain_git_diff(benchmark::State& state) { plain_git(state, {"diff"}); }

// The status view in turn with "git status --porcelain=v2" within each
// iteration: medians, and the pair ratio's median and spread.
void BM_get_git_status_beside_git_status(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        bench::git_runs().plain();
        bench::Section floor_section;
        auto out = test::run_git_in(path, {"status", "--porcelain=v2"});
        auto const floor = floor_section.elapsed();
        bench::git_runs().recorded();
        bench::Section ours_section;
        auto status = git::get_git_status_blocking(path);
        auto const ours = ours_section.elapsed();
        if (out.code != 0 || !status || !status->is_git_repo) {
            state.SkipWithError("a status failed");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

// How the diff view is asked in turn with "git diff".
enum class DiffRun {
    Kept,            ///< with the kept readings, as the command asks it
    Fresh,           ///< without them: every snapshot a first look
    AfterEdit,       ///< kept readings, one tracked file edited before each of the two
    AfterEditFresh,  ///< the same edits without kept readings
};

// The two in turn within each iteration, so a machine whose speed drifts
// loads both alike: medians, and the pair ratio's median and spread.
void get_git_diff_beside_git_diff(benchmark::State& state, Fixture& f, DiffRun run = DiffRun::Kept) {
    auto const& path = f.repo->path();
    bench::InterleavedPairs pairs;
    git::KeptReadings kept;
    int edits = 0;
    // A file the fixture leaves unchanged, given a new line of the same
    // length each time.
    bool const edited = run == DiffRun::AfterEdit || run == DiffRun::AfterEditFresh;
    auto edit = [&] {
        if (edited) f.repo->write("d050/f050.txt", "edit " + std::to_string(100000 + edits++) + "\n");
    };
    for (auto _ : state) {
        edit();
        bench::git_runs().plain();
        bench::Section floor_section;
        auto out = test::run_git_in(path, {"diff"});
        auto const floor = floor_section.elapsed();
        edit();
        bench::git_runs().recorded();
        bench::Section ours_section;
        bool const fresh = run == DiffRun::Fresh || run == DiffRun::AfterEditFresh;
        auto diff = git::get_git_diff(path, std::nullopt, fresh ? nullptr : &kept).value();
        auto const ours = ours_section.elapsed();
        if (out.code != 0 || !diff.is_git_repo || !diff.snapshot_sha) {
            state.SkipWithError("a diff failed");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

void BM_get_git_diff_beside_git_diff(benchmark::State& state) { get_git_diff_beside_git_diff(state, fixture()); }
void BM_get_git_diff_beside_git_diff_settled_index(benchmark::State& state) {
    get_git_diff_beside_git_diff(state, settled_fixture());
}
void BM_get_git_diff_beside_git_diff_fresh(benchmark::State& state) {
    get_git_diff_beside_git_diff(state, settled_fixture(), DiffRun::Fresh);
}
void BM_get_git_diff_beside_git_diff_after_edit(benchmark::State& state) {
    get_git_diff_beside_git_diff(state, settled_fixture(), DiffRun::AfterEdit);
}
void BM_get_git_diff_beside_git_diff_after_edit_fresh(benchmark::State& state) {
    get_git_diff_beside_git_diff(state, settled_fixture(), DiffRun::AfterEditFresh);
}

// Times timed(recorded, ok) with the git runs recorded beside the same with
// them plain, in turn, which of the two goes first alternating (the second
// of a pair finds what the first left in the caches).
template <class Timed>
void recorded_beside_plain(benchmark::State& state, Timed const& timed, char const* failure) {
    bench::InterleavedPairs pairs;
    bool first_recorded = false;
    for (auto _ : state) {
        bool plain_ok = false, ours_ok = false;
        decltype(timed(false, plain_ok)) floor, ours;
        if (first_recorded) {
            ours = timed(true, ours_ok);
            floor = timed(false, plain_ok);
        } else {
            floor = timed(false, plain_ok);
            ours = timed(true, ours_ok);
        }
        first_recorded = !first_recorded;
        if (!plain_ok || !ours_ok) {
            state.SkipWithError(failure);
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    bench::git_runs().plain();
    pairs.report(state);
}

// One git run recorded in the instance's run file through the start gate,
// in turn with the same run as plain git: what recording adds to each run.
void BM_recorded_git_run_beside_plain_git_run(benchmark::State& state) {
    test::TempDir dir;
    test::GitRepo repo(dir / "small");
    repo.write("a.txt", "a\n");
    repo.commit_all("one");
    auto timed = [&](bool recorded, bool& ok) {
        recorded ? bench::git_runs().recorded() : bench::git_runs().plain();
        bench::Section section;
        auto out = git::run_git_output(repo.path(), {"rev-parse", "HEAD"});
        ok = out && out->success();
        return section.elapsed();
    };
    recorded_beside_plain(state, timed, "git failed");
}

// Each view with its git runs recorded, in turn with the same view with
// them unrecorded (the diff view with its kept reading): what recording
// costs a view. Argument: 0 status, 1 log, 2 diff.
void BM_view_recorded_beside_unrecorded(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    git::KeptReadings kept;
    auto view = [&] {
        switch (state.range(0)) {
        case 0: return git::get_git_status_blocking(path).value().is_git_repo;
        case 1: return !git::get_git_log(path, 50).value().empty();
        default: return git::get_git_diff(path, std::nullopt, &kept).value().is_git_repo;
        }
    };
    auto timed = [&](bool recorded, bool& ok) {
        recorded ? bench::git_runs().recorded() : bench::git_runs().plain();
        bench::Section section;
        ok = view();
        return section.elapsed();
    };
    recorded_beside_plain(state, timed, "a view failed");
}

BENCHMARK(BM_get_git_status)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_plain_git_status_porcelain_v2)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_get_git_log)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_plain_git_log)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_get_git_diff)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_plain_git_diff)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
// The pairs with "git diff": 21 a run, each timed by the pair's own clock.
void diff_pairs(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
}
BENCHMARK(BM_get_git_diff_beside_git_diff)->Apply(diff_pairs);
BENCHMARK(BM_get_git_diff_beside_git_diff_settled_index)->Apply(diff_pairs);
BENCHMARK(BM_get_git_diff_beside_git_diff_fresh)->Apply(diff_pairs);
BENCHMARK(BM_get_git_diff_beside_git_diff_after_edit)->Apply(diff_pairs);
BENCHMARK(BM_get_git_diff_beside_git_diff_after_edit_fresh)->Apply(diff_pairs);
BENCHMARK(BM_get_git_status_beside_git_status)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
BENCHMARK(BM_recorded_git_run_beside_plain_git_run)->Unit(benchmark::kMillisecond)->Iterations(201)->UseManualTime();
BENCHMARK(BM_view_recorded_beside_unrecorded)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(41)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
