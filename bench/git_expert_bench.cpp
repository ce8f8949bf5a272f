// The panel's stash listing against plain git on a repository of 100
// stashes: list_git_stashes (the state snapshot, the list, then one
// "git stash show" per stash for its file count, by design) beside
// "git stash list" alone. The work happens in git children, so every
// benchmark runs on real time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "git/git_runner.h"
#include "git_expert/stashes.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

constexpr int kStashes = 100;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(dir / "stashes");
        repo->write("a.txt", "base\n");
        repo->write("b.txt", "base\n");
        repo->commit_all("base");
        for (int i = 0; i < kStashes; ++i) {
            repo->write("a.txt", "stash " + std::to_string(i) + "\n");
            auto id = repo->git({"stash", "create", "stash " + std::to_string(i)});
            repo->git({"stash", "store", "-m", "stash " + std::to_string(i), id});
        }
        repo->git({"checkout", "--", "a.txt"});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_list_git_stashes(benchmark::State& state) {
    auto const& path = fixture().repo->path();
    for (auto _ : state) {
        auto list = git_expert::list_git_stashes(path);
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

}  // namespace

BENCHMARK(BM_list_git_stashes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_git_stash_list)->UseRealTime()->Unit(benchmark::kMillisecond);
