// The git writes against plain git on a checkout of 5,000 files: the guarded
// commit of all changes (snapshot, conflict-marker proof, checkpoint commit
// under the HEAD lock) beside "git add -A && git commit", and the merge
// preview beside "git merge-tree --write-tree" of the same tips, and the
// guarded merge (its commit made off the checkout, then the proven branch
// move) beside "git merge --no-ff". Our git runs are recorded as the
// application records them (recorded_git_runs.h). The work happens in git
// children, so every benchmark runs on real time.
#include <benchmark/benchmark.h>

#include <memory>

#include "git_write/commit.h"
#include "git_write/merge.h"
#include "recorded_git_runs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    int edits = 0;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "checkout", 50, 100));
        repo->git({"switch", "-q", "-c", "topic"});
        for (int i = 0; i < 20; ++i) repo->write("d010/f0" + std::to_string(10 + i) + ".txt", "topic\n");
        repo->commit_all("topic work");
        repo->git({"switch", "-q", "main"});
    }
    // One changed file, so every commit has something to record.
    void edit() { repo->write("d001/f001.txt", "edit " + std::to_string(++edits) + "\n"); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_GitCommitAllChanges(benchmark::State& state) {
    auto& f = fixture();
    bench::git_runs().recorded();
    for (auto _ : state) {
        f.edit();
        auto r = git_write::git_commit_blocking(f.repo->path(), "bench");
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_GitCommitAllChanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlainAddAndCommit(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        f.edit();
        f.repo->git({"add", "-A"});
        f.repo->git({"commit", "-q", "-m", "bench"});
    }
}
BENCHMARK(BM_PlainAddAndCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MergeBranchPreview(benchmark::State& state) {
    auto& f = fixture();
    bench::git_runs().recorded();
    for (auto _ : state) {
        auto p = git_write::merge_branch_preview(f.repo->path(), "topic");
        if (!p) state.SkipWithError(p.error().message.c_str());
    }
}
BENCHMARK(BM_MergeBranchPreview)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PlainMergeTree(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) f.repo->git({"merge-tree", "--write-tree", "main", "topic"});
}
BENCHMARK(BM_PlainMergeTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_MergeBranch(benchmark::State& state) {
    auto& f = fixture();
    auto const before = f.repo->git({"rev-parse", "main"});
    bench::git_runs().recorded();
    for (auto _ : state) {
        state.PauseTiming();
        auto p = git_write::merge_branch_preview(f.repo->path(), "topic");
        if (!p) state.SkipWithError(p.error().message.c_str());
        state.ResumeTiming();
        auto r = git_write::merge_branch(f.repo->path(), {"topic", p->target_branch, p->source_sha, p->target_sha, {}});
        state.PauseTiming();
        if (!r) state.SkipWithError(r.error().message.c_str());
        f.repo->git({"reset", "-q", "--hard", before});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeBranch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlainMerge(benchmark::State& state) {
    auto& f = fixture();
    auto const before = f.repo->git({"rev-parse", "main"});
    for (auto _ : state) {
        f.repo->git({"merge", "-q", "--no-ff", "--no-edit", "topic"});
        state.PauseTiming();
        f.repo->git({"reset", "-q", "--hard", before});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainMerge)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
