// The guarded handover merge end to end (proofs, merge built in the object
// database, two HEAD locks, compare-and-swap ref move, checkout
// synchronisation) beside "git merge-tree --write-tree" plus "git
// commit-tree" alone on a checkout of 5,000 files; and the checkout HEAD lock
// taken and released beside a bare exclusive create, fsync and unlink; the
// branch integration proof beside one ancestry test. The
// git work happens in children, so the merge benchmarks run on real time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "git/head_lock.h"
#include "handover/branch_integration.h"
#include "handover/guarded_merge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::string base;
    std::string source;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "checkout", 50, 100));
        repo->git({"switch", "-q", "-c", "topic"});
        for (int i = 0; i < 20; ++i) repo->write("d010/f0" + std::to_string(10 + i) + ".txt", "topic\n");
        repo->commit_all("topic work");
        source = repo->git({"rev-parse", "HEAD"});
        repo->git({"switch", "-q", "main"});
        repo->write("d001/f001.txt", "base\n");
        repo->commit_all("base work");
        base = repo->git({"rev-parse", "HEAD"});
    }
    // Puts main and the checkout back at the reviewed base.
    void reset() {
        repo->git({"read-tree", "-m", "-u", "HEAD", base});
        repo->git({"update-ref", "refs/heads/main", base});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MergeHandoverGuarded(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto merged = handover::merge_handover_guarded_inner(f.repo->path(), "topic", f.source, "main", f.base);
        if (!merged) state.SkipWithError(merged.error().message.c_str());
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeHandoverGuarded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitMergeTreeAndCommitTree(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto tree = f.repo->git({"merge-tree", "--write-tree", f.base, f.source});
        benchmark::DoNotOptimize(f.repo->git({"commit-tree", tree, "-p", f.base, "-p", f.source, "-m", "merge"}));
    }
}
BENCHMARK(BM_GitMergeTreeAndCommitTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeadLockAcquireRelease(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto lock = git::HeadLock::acquire(f.repo->path());
        if (!lock) state.SkipWithError(lock.error().message.c_str());
        else if (!lock->release()) state.SkipWithError("release failed");
    }
}
BENCHMARK(BM_HeadLockAcquireRelease)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareExclusiveCreateFsyncUnlink(benchmark::State& state) {
    auto& f = fixture();
    auto const path = f.repo->path() / ".git" / "bench.lock";
    std::string const record(200, 'x');
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
        ::fsync(fd);
        ::close(fd);
        ::unlink(path.c_str());
    }
}
BENCHMARK(BM_BareExclusiveCreateFsyncUnlink)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The branch integration proof (both branches read twice around one
// ancestry test) beside that one ancestry test.
void BM_VerifyBranchIntegration(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto proof = handover::verify_branch_integration_inner(f.repo->path(), "topic", f.source, "main");
        if (!proof) state.SkipWithError(proof.error().message.c_str());
        benchmark::DoNotOptimize(proof);
    }
}
BENCHMARK(BM_VerifyBranchIntegration)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitMergeBaseIsAncestor(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.repo->try_git({"merge-base", "--is-ancestor", f.source, "main"}));
}
BENCHMARK(BM_GitMergeBaseIsAncestor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
