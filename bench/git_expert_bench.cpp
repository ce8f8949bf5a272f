// The panel's reads against plain git. The stash listing on a repository of
// 100 stashes: list_git_stashes (the state snapshot, the list, then one
// "git stash show" per stash for its file count, by design) beside
// "git stash list" alone. The expert snapshot on a repository of 1,000 refs
// and 20 stashes (two change scans around the reading, by design) beside one
// "git for-each-ref". The work happens in git children, so every benchmark
// runs on real time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "git/git_runner.h"
#include "git_expert/expert_snapshot.h"
#include "git_expert/stashes.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

// Used both to build the stashes and to check the listing, so the two can't drift apart.
constexpr int kStashes = 100;

// One commit with 100 stashes on top of it. The repository lives inside dir, so dir is declared
// first: it exists before the repository is made and is destroyed after it.
struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(dir / "stashes");
        repo->write("a.txt", "base\n");
        repo->write("b.txt", "base\n");
        repo->commit_all("base");
        for (int i = 0; i < kStashes; ++i) {
            // The text differs from the committed "base" on every pass, so "stash create" always
            // has a change to record and prints an id.
            repo->write("a.txt", "stash " + std::to_string(i) + "\n");
            auto id = repo->git({"stash", "create", "stash " + std::to_string(i)});
            // "stash create" only makes the commit; "stash store" enters it in the stash list.
            // Neither resets the working tree, so the next pass simply overwrites a.txt.
            repo->git({"stash", "store", "-m", "stash " + std::to_string(i), id});
        }
        // After the loop a.txt still holds "stash 99". Nothing was staged, so checking it out from
        // the index brings back "base".
        repo->git({"checkout", "--", "a.txt"});
    }
};

// Built once, on the first call. Callers take the path before their timing loop, which keeps the
// set-up out of the measurement.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_list_git_stashes(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    for (auto _ : state) {
        auto list = git_expert::list_git_stashes(path);
        // A short list would mean fewer stashes read and a flattering time, so it counts as an
        // error.
        if (!list || list->size() != kStashes) state.SkipWithError("the stash list is incomplete");
        benchmark::DoNotOptimize(list);
    }
}

void BM_plain_git_stash_list(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    for (auto _ : state) {
        auto out = git::run_git_output(path, {"stash", "list", "--format=%H%x00%gd%x00%gs%x00%cI%x00%P"});
        if (!out || !out->success()) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out);
    }
}

constexpr int kBranches = 499;  // and main
constexpr int kRemoteBranches = 300;
constexpr int kLightTags = 100;
constexpr int kAnnotatedTags = 100;
constexpr int kSnapshotStashes = 20;
// 1 + 499 + 300 + 100 + 100 = 1,000. The stashes are left out, as they are checked by their own
// count.
constexpr std::size_t kRefs = 1 + kBranches + kRemoteBranches + kLightTags + kAnnotatedTags;

struct RefsFixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;

    RefsFixture() {
        repo = std::make_unique<test::GitRepo>(dir / "refs");
        repo->write("a.txt", "base\n");
        std::string const head = repo->commit_all("base");
        std::string updates;
        // All 899 plain refs point at the one commit and are created by a single update-ref run
        // instead of one git process each.
        for (int i = 0; i < kBranches; ++i) updates += "create refs/heads/branch-" + std::to_string(i) + " " + head + "\n";
        for (int i = 0; i < kRemoteBranches; ++i)
            updates += "create refs/remotes/origin/remote-" + std::to_string(i) + " " + head + "\n";
        for (int i = 0; i < kLightTags; ++i) updates += "create refs/tags/light-" + std::to_string(i) + " " + head + "\n";
        repo->git({"update-ref", "--stdin"}, updates);
        std::string tags;
        // An annotated tag needs a tag object of its own, which fast-import writes along with the
        // ref. "data 8" is the byte length of "release" and its newline, so a changed message
        // needs a new count.
        for (int i = 0; i < kAnnotatedTags; ++i)
            tags += "tag release-" + std::to_string(i) + "\nfrom " + head +
                    "\ntagger Bench <bench@example.com> 1700000000 +0000\ndata 8\nrelease\n\n";
        repo->git({"fast-import", "--quiet"}, tags);
        for (int i = 0; i < kSnapshotStashes; ++i) {
            repo->write("a.txt", "stash " + std::to_string(i) + "\n");
            auto id = repo->git({"stash", "create", "stash " + std::to_string(i)});
            repo->git({"stash", "store", "-m", "stash " + std::to_string(i), id});
        }
        repo->git({"checkout", "--", "a.txt"});
    }
};

RefsFixture& refs_fixture() {
    static RefsFixture f;
    return f;
}

void BM_get_git_expert_snapshot(benchmark::State& state) {
    auto const& path = refs_fixture().repo->path();
    for (auto _ : state) {
        auto snap = git_expert::get_git_expert_snapshot(path);
        // The error is read only when there is no snapshot; the counts are compared only when
        // there is one.
        if (!snap) {
            state.SkipWithError(("the snapshot failed: " + snap.error().message).c_str());
        } else if (snap->refs.size() != kRefs || snap->stashes.size() != kSnapshotStashes) {
            state.SkipWithError(("the snapshot is incomplete: " + std::to_string(snap->refs.size()) + " refs, " +
                                 std::to_string(snap->stashes.size()) + " stashes")
                                    .c_str());
        }
        benchmark::DoNotOptimize(snap);
    }
}

void BM_plain_git_for_each_ref(benchmark::State& state) {
    auto const& path = refs_fixture().repo->path();
    for (auto _ : state) {
        // The three prefixes cover the refs counted in kRefs and leave out refs/stash. The starred
        // field is the object a tag points to, empty except for annotated tags.
        auto out = git::run_git_output(path, {"for-each-ref", "--sort=refname",
                                              "--format=%(refname)%00%(objectname)%00%(*objectname)", "refs/heads",
                                              "refs/remotes", "refs/tags"});
        if (!out || !out->success()) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

BENCHMARK(BM_get_git_expert_snapshot)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_git_for_each_ref)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_git_stashes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_git_stash_list)->UseRealTime()->Unit(benchmark::kMillisecond);
