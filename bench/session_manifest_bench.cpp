// The session change manifest of a 20,000-file repository beside the git
// commands it runs, each run bare (spawned, output collected, nothing
// parsed): 2,000 files modified, 500 renamed, 1,000 untracked, 500 ignored
// files and an ignored build tree. Both run on real time, as the work is in
// git children.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "process/subprocess.h"
#include "session/session_change_manifest.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::string base_tree;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(dir / "repo");
        repo->write(".gitignore", "*.log\nbuild/\n");
        for (int d = 0; d < 100; ++d)
            for (int f = 0; f < 200; ++f)
                repo->write("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                            "file " + std::to_string(d) + "/" + std::to_string(f) + "\nline two of the file\n");
        repo->commit_all("init");
        base_tree = repo->git({"rev-parse", "HEAD^{tree}"});
        for (int i = 0; i < 2000; ++i)
            repo->write("src/d" + std::to_string(i % 100) + "/f" + std::to_string(i / 100) + ".txt", "changed\n");
        for (int i = 0; i < 500; ++i) {
            auto from = repo->path() / ("src/d" + std::to_string(i % 100) + "/f" + std::to_string(100 + i / 100) + ".txt");
            std::filesystem::rename(from, from.parent_path() / ("moved" + std::to_string(i) + ".txt"));
        }
        for (int i = 0; i < 1000; ++i) repo->write("new/n" + std::to_string(i) + ".txt", "new\n");
        for (int i = 0; i < 500; ++i) repo->write("logs/l" + std::to_string(i) + ".log", "log\n");
        for (int i = 0; i < 500; ++i) repo->write("build/b" + std::to_string(i) + ".o", "obj\n");
        repo->git({"add", "-A", "src"});
        auto m = session::session_change_manifest_inner("bench", info());
        if (!m || m->changes.size() < 3000 || m->present.size() != 500) {
            std::fprintf(stderr, "manifest bench fixture: unexpected manifest\n");
            std::abort();
        }
    }
    SessionWorkspaceInfo info() const { return {repo->path().string(), "shared", std::nullopt, std::nullopt, base_tree}; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_session_change_manifest(benchmark::State& state) {
    auto& f = fixture();
    auto info = f.info();
    for (auto _ : state) {
        auto m = session::session_change_manifest_inner("bench", info);
        if (!m) state.SkipWithError("manifest failed");
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_session_change_manifest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same git commands as the manifest, in the same order.
void BM_manifest_git_commands_bare(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::vector<std::string>> const commands = {
        {"rev-parse", "--is-inside-work-tree"},
        {"rev-parse", "--verify", "--end-of-options", f.base_tree + "^{tree}"},
        {"diff", "--relative", "--name-status", "-z", "-M", "-C", f.base_tree, "--", "."},
        {"ls-files", "-z", "--others", "--exclude-standard", "--", "."},
        {"diff", "--relative", "--name-only", "-z", "--diff-filter=U", "--", "."},
        {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory", "--", "."},
    };
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (auto const& args : commands) {
            SpawnOptions o;
            o.argv = {"git"};
            o.argv.insert(o.argv.end(), args.begin(), args.end());
            o.cwd = f.repo->path();
            auto out = run_with_deadline(o, std::chrono::seconds(60));
            if (!out || !out->status.success()) state.SkipWithError("git failed");
            bytes += out ? out->stdout_text.size() : 0;
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_manifest_git_commands_bare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
