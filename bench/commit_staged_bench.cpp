// commit_staged of a small staged change beside plain "git commit" of the
// same change in a twin repository, in turn within one loop (the medians of
// both and of the pair ratios): on a repository without hooks and on one
// whose only hook is a trivial pre-commit; and one file's change on large
// checkouts, of 1,000 to 100,000 files in either object format, with a split
// index, and with every entry's stat data stale (the checkouts copied with
// "cp -a", the index put back before each round, large_checkouts.h). The
// reviewed HEAD and index tree are read before each timed commit, as the
// panel read them when it showed them: on a large checkout the tree is
// written from a copy of the index, so the checkout's index keeps no tree
// cache of it that the commit would not otherwise find. Our git runs are
// recorded as the application records them (recorded_git_runs.h), plain
// git's are not. The work happens in git children, so the times are wall
// times.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "interleaved_pairs.h"
#include "large_checkouts.h"
#include "recorded_git_runs.h"

#include "git/git_runner.h"
#include "git_changes/commit_staged.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Twins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    int round = 0;

    explicit Twins(bool pre_commit_hook) {
        // The repository lock and the write records are the benchmark's own.
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ours = std::make_unique<test::GitRepo>(dir / "ours");
        plain = std::make_unique<test::GitRepo>(dir / "plain");
        for (auto* repo : {ours.get(), plain.get()}) {
            for (int i = 0; i < 20; ++i) repo->write("src/f" + std::to_string(i) + ".txt", "line\n");
            repo->commit_all("first");
            if (pre_commit_hook) {
                auto hook = repo->path() / ".git" / "hooks" / "pre-commit";
                test::write_text(hook, "#!/bin/sh\nexit 0\n");
                ::chmod(hook.c_str(), 0755);
            }
        }
    }

    // The same small change staged in a repository.
    void stage(test::GitRepo const& repo) const {
        repo.write("src/f3.txt", "line " + std::to_string(round) + "\n");
        repo.git({"add", "src/f3.txt"});
    }
};

void commit_beside_plain_git(benchmark::State& state, bool pre_commit_hook) {
    Twins twins(pre_commit_hook);
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        ++twins.round;
        twins.stage(*twins.plain);
        bench::git_runs().plain();
        bench::Section floor_section;
        auto plain = git::run_git_output(twins.plain->path(), {"commit", "-q", "-m", "change"});
        auto const floor = floor_section.elapsed();

        twins.stage(*twins.ours);
        auto const head = twins.ours->git({"rev-parse", "HEAD"});
        auto const tree = twins.ours->git({"write-tree"});
        bench::git_runs().recorded();
        bench::Section ours_section;
        auto committed = git_changes::commit_staged(twins.ours->path(), "change", false, head, tree);
        auto const ours = ours_section.elapsed();
        if (!plain || !plain->success() || !committed) {
            state.SkipWithError(committed ? "plain git commit failed" : committed.error().raw.c_str());
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    bench::git_runs().plain();
    pairs.report(state);
}

void BM_commit_staged_beside_git_commit(benchmark::State& state) { commit_beside_plain_git(state, false); }
void BM_commit_staged_beside_git_commit_with_pre_commit_hook(benchmark::State& state) {
    commit_beside_plain_git(state, true);
}

// How the index of a large checkout stands when the commit is made.
enum class IndexState { Whole, Split, StaleStatData };

constexpr int kFilesPerDir = 100;
constexpr char const* kChanged = "d000/f003.txt";

// Twin copies of one checkout of small files in an object format; where the
// stat data are to be stale, with the change staged before the copies and
// both indexes saved as the copies came, to be put back before each round.
struct LargeTwins {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> ours;
    std::unique_ptr<test::GitRepo> plain;
    std::string base;
    std::optional<bench::SavedIndex> ours_stale;
    std::optional<bench::SavedIndex> plain_stale;
    int round = 0;

    LargeTwins(int files, std::string const& format, IndexState index) {
        ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        {
            auto source = test::make_large_repo(dir / "source", files / kFilesPerDir, kFilesPerDir, format);
            if (index == IndexState::Split) {
                source.git({"config", "core.splitIndex", "true"});
                source.git({"update-index", "--split-index"});
            }
            base = source.git({"rev-parse", "HEAD"});
            if (index == IndexState::StaleStatData) {
                source.write(kChanged, "staged\n");
                source.git({"add", kChanged});
            }
            bench::copy_checkout(source.path(), dir / "ours");
            bench::copy_checkout(source.path(), dir / "plain");
            std::filesystem::remove_all(source.path());
        }
        ours = std::make_unique<test::GitRepo>(dir / "ours", false);
        plain = std::make_unique<test::GitRepo>(dir / "plain", false);
        if (index == IndexState::StaleStatData) {
            ours_stale.emplace(*ours, dir / "ours.index");
            plain_stale.emplace(*plain, dir / "plain.index");
        } else {
            bench::settle_index(*ours);
            bench::settle_index(*plain);
        }
    }

    // The change each round commits: a new content of one file staged, or
    // with stale stat data, HEAD back at the base and the copy's index put
    // back, the change staged in it.
    void prepare(test::GitRepo const& repo, std::optional<bench::SavedIndex> const& stale) const {
        if (stale) {
            repo.git({"update-ref", "HEAD", base});
            stale->put_back();
            return;
        }
        repo.write(kChanged, "round " + std::to_string(round) + "\n");
        repo.git({"add", kChanged});
    }
};

void commit_large_beside_plain_git(benchmark::State& state, IndexState index) {
    std::string const format = state.range(1) == 256 ? "sha256" : "sha1";
    LargeTwins twins(static_cast<int>(state.range(0)), format, index);
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        ++twins.round;
        bench::git_runs().plain();
        twins.prepare(*twins.plain, twins.plain_stale);
        bench::Section floor_section;
        auto plain = git::run_git_output(twins.plain->path(), {"commit", "-q", "-m", "change"});
        auto const floor = floor_section.elapsed();

        twins.prepare(*twins.ours, twins.ours_stale);
        auto const head = twins.ours->git({"rev-parse", "HEAD"});
        auto const tree = bench::index_tree_of_copy(*twins.ours, twins.dir / "panel.index");
        bench::git_runs().recorded();
        bench::Section ours_section;
        auto committed = git_changes::commit_staged(twins.ours->path(), "change", false, head, tree);
        auto const ours = ours_section.elapsed();
        bench::git_runs().plain();
        if (!plain || !plain->success() || !committed) {
            state.SkipWithError(committed ? "plain git commit failed" : git::op_error_text(committed.error()).c_str());
            return;
        }
        if (twins.ours->git({"rev-parse", "HEAD^{tree}"}) != twins.plain->git({"rev-parse", "HEAD^{tree}"})) {
            state.SkipWithError("the commits' trees differ");
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}

void BM_commit_staged_large_beside_git_commit(benchmark::State& state) {
    commit_large_beside_plain_git(state, IndexState::Whole);
}
void BM_commit_staged_split_index_beside_git_commit(benchmark::State& state) {
    commit_large_beside_plain_git(state, IndexState::Split);
}
void BM_commit_staged_stale_stat_data_beside_git_commit(benchmark::State& state) {
    commit_large_beside_plain_git(state, IndexState::StaleStatData);
}

BENCHMARK(BM_commit_staged_beside_git_commit)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
BENCHMARK(BM_commit_staged_beside_git_commit_with_pre_commit_hook)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK(BM_commit_staged_large_beside_git_commit)
    ->ArgNames({"files", "sha"})
    ->ArgsProduct({{1'000, 20'000, 100'000}, {1, 256}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK(BM_commit_staged_split_index_beside_git_commit)
    ->ArgNames({"files", "sha"})
    ->Args({20'000, 1})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();
BENCHMARK(BM_commit_staged_stale_stat_data_beside_git_commit)
    ->ArgNames({"files", "sha"})
    ->Args({20'000, 1})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(21)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
