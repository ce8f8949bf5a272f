// Opening the main database: a new file (step by step, given the statements
// of an up-to-date schema first, and as the application opens it: the image
// of an up-to-date file placed, then opened), and an existing file of
// realistic size (10,000 sessions, 200,000 messages) whose schema is up to
// date; each alone and the first start and an ordinary one in turn within one
// loop.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "interleaved_pairs.h"
#include "storage/database.h"
#include "storage/new_file_schema.h"
#include "storage/schema_text/current_schema.h"
#include "storage/sqlite.h"

namespace {

constexpr int kSessions = 10'000;
constexpr int kMessages = 200'000;

// A directory under the system's temporary directory, removed at exit.
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ravel-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Builds the populated file once: the schema by a first opening, then the
// rows with plain SQL in one transaction.
std::string const& populated_database() {
    static BenchDir dir;
    static std::string path = [] {
        auto file = (dir.path() / "ravelthorn.db").string();
        if (!ravel::Database::open(file)) throw std::runtime_error("opening failed");
        auto conn = ravel::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
        if (!conn) throw std::runtime_error(conn.error().message);
        (void)conn->execute_batch("BEGIN");
        auto session = conn->prepare(
            "INSERT INTO sessions (id, name, project_path, status, created_at, model, agent_id, isolation, "
            "worktree_path, branch, was_open) VALUES (?1, ?2, ?3, 'closed', ?4, 'model-x', 'claude_code', 'worktree', "
            "?5, ?6, 0)");
        for (int i = 0; i < kSessions; ++i) {
            auto id = fmt::format("session-{:05}", i);
            (void)session->bind_all(id, fmt::format("Session {}", i), fmt::format("/home/user/project-{}", i % 50),
                                    fmt::format("2025-01-{:02}T10:00:00+00:00", i % 28 + 1),
                                    fmt::format("/home/user/.ravelthorn/worktrees/{}", id), fmt::format("ravel/{}", id));
            (void)session->run();
            (void)session->reset();
        }
        auto message = conn->prepare(
            "INSERT INTO session_messages (id, session_id, role, content, timestamp, sort_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        std::string const body(400, 'm');
        for (int i = 0; i < kMessages; ++i) {
            int const per_session = kMessages / kSessions;
            (void)message->bind_all(fmt::format("message-{:06}", i), fmt::format("session-{:05}", i / per_session),
                                    i % 2 ? "assistant" : "user", body, "2025-01-01T10:00:00+00:00", i % per_session);
            (void)message->run();
            (void)message->reset();
        }
        if (!conn->execute_batch("COMMIT")) throw std::runtime_error("commit failed");
        return file;
    }();
    return path;
}

void BM_OpenExistingDatabase(benchmark::State& state) {
    auto const& path = populated_database();
    for (auto _ : state) {
        auto db = ravel::Database::open(path);
        if (!db) state.SkipWithError(db.error().message().c_str());
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenExistingDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenNewDatabase(benchmark::State& state) {
    BenchDir dir;
    int n = 0;
    for (auto _ : state) {
        auto path = (dir.path() / fmt::format("new-{}.db", n++)).string();
        auto db = ravel::Database::open(path);
        if (!db) state.SkipWithError(db.error().message().c_str());
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenNewDatabaseWithItsSchema(benchmark::State& state) {
    BenchDir dir;
    int n = 0;
    for (auto _ : state) {
        auto path = (dir.path() / fmt::format("new-{}.db", n++)).string();
        auto db = ravel::storage::open_with_new_schema(path, ravel::storage::current_schema_statements());
        if (!db) state.SkipWithError(db.error().message().c_str());
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenNewDatabaseWithItsSchema)->Unit(benchmark::kMillisecond);

ravel::storage::NewDatabaseFile const kNewFile{ravel::storage::current_schema_statements(),
                                               &ravel::storage::current_database_image};

void BM_OpenNewDatabaseFromItsImage(benchmark::State& state) {
    BenchDir dir;
    int n = 0;
    for (auto _ : state) {
        auto path = (dir.path() / fmt::format("new-{}.db", n++)).string();
        auto db = ravel::storage::open_main_database(path, kNewFile);
        if (!db) state.SkipWithError(db.error().message().c_str());
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenNewDatabaseFromItsImage)->Unit(benchmark::kMillisecond);

// The first start's opening (as the application opens a new file) beside an
// ordinary one, in turn.
void BM_OpenNewBesideExisting(benchmark::State& state) {
    auto const& existing = populated_database();
    BenchDir dir;
    ravel::bench::InterleavedPairs pairs;
    int n = 0;
    for (auto _ : state) {
        std::pair<double, double> floor;
        {
            ravel::bench::Section floor_section;
            auto old_db = ravel::Database::open(existing);
            floor = floor_section.elapsed();
            if (!old_db) {
                state.SkipWithError(old_db.error().message().c_str());
                return;
            }
        }
        auto path = (dir.path() / fmt::format("first-{}.db", n++)).string();
        ravel::bench::Section ours_section;
        auto new_db = ravel::storage::open_main_database(path, kNewFile);
        auto const ours = ours_section.elapsed();
        if (!new_db) {
            state.SkipWithError(new_db.error().message().c_str());
            return;
        }
        pairs.add(ours, floor);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}
BENCHMARK(BM_OpenNewBesideExisting)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
