// The capture of a changelog entry against the bare git measurement it is
// built on, on one repository of 200 committed files that the turn changed
// (20 folders of 10): capture_changelog_entry (measurement, redaction,
// deterministic wording, two rows in one transaction on a database file)
// beside turn_git_stats_with_snapshot alone. The work happens mostly in git
// children, so both run on real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "changelog/capture.h"
#include "git/turn_stats.h"
#include "storage/database.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::shared_ptr<Database> db;

    Fixture() {
        repo = std::make_unique<test::GitRepo>(dir / "repo");
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 10; ++f)
                repo->write("src/m" + std::to_string(d) + "/f" + std::to_string(f) + ".cpp",
                            "int f() {\n    return " + std::to_string(f) + ";\n}\n");
        repo->commit_all("init");
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 10; ++f)
                repo->write("src/m" + std::to_string(d) + "/f" + std::to_string(f) + ".cpp",
                            "int f() {\n    return " + std::to_string(f + 1) + ";\n}\n");
        auto opened = Database::open((dir / "ravelthorn.db").string());
        if (!opened) {
            std::fprintf(stderr, "changelog bench: %s\n", opened.error().message().c_str());
            std::abort();
        }
        db = *opened;
        if (git::turn_git_stats_with_snapshot(repo->path(), std::nullopt).changed_files.size() != 200) {
            std::fprintf(stderr, "changelog bench fixture: expected 200 changed files\n");
            std::abort();
        }
    }

    // A fresh session each time, so every capture measures the turn against
    // HEAD (a session's later captures measure from its previous snapshot).
    std::string new_session() {
        static int n = 0;
        std::string id = "bench-" + std::to_string(++n);
        auto guard = db->lock();
        if (!guard || !guard->conn().execute_batch("INSERT INTO sessions (id, name, project_path, created_at) VALUES ('" +
                                                   id + "', 'b', '/p', '2026-01-01T00:00:00+00:00')")) {
            std::fprintf(stderr, "changelog bench: cannot add a session\n");
            std::abort();
        }
        return id;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_turn_git_stats_with_snapshot(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto stats = git::turn_git_stats_with_snapshot(f.repo->path(), std::nullopt);
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_turn_git_stats_with_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_capture_changelog_entry(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> tools;
    for (int d = 0; d < 20; ++d) tools.push_back("Edit: src/m" + std::to_string(d) + "/f0.cpp");
    for (auto _ : state) {
        state.PauseTiming();
        changelog::CaptureRequest request{f.new_session(), f.repo->path().string(), tools,
                                          "Bump every return value", "Done.", "normal"};
        state.ResumeTiming();
        auto captured = changelog::capture_changelog_entry_impl(*f.db, request, true);
        if (!captured || captured->entry.files_changed.size() != 200) state.SkipWithError("capture failed");
        benchmark::DoNotOptimize(captured);
    }
}
BENCHMARK(BM_capture_changelog_entry)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
