// The project-context store: attaching a store of realistic size (25,000
// file rows, 20,000 claims) with its full integrity check, beside a bare
// SQLite open of the same file; and writing 25,000 file-index rows with
// their full-text rows, beside a plain multi-row insert of the same rows.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "project_context/storage/database.h"
#include "project_context/storage/recovery.h"
#include "storage/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace pcs = ravel::project_context::storage;

constexpr int kFiles = 25'000;
constexpr int kClaims = 20'000;
// Also the name of the store's folder on disk, which BM_BareSqliteOpen uses to build the path of
// the database file.
constexpr char const* kKey = "0123456789abcdef";

// A directory under the system's temporary directory, removed at exit.
class StoreBenchDir {
public:
    StoreBenchDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "ravel-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~StoreBenchDir() {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot end the
        // program from a destructor.
        fs::remove_all(path_, ec);
    }
    fs::path const& path() const { return path_; }

private:
    fs::path path_;
};

// Gives the same rows on each call, so the two insert benchmarks write equal data. There are 500
// files to a module and 25 to a component: i = 12345 gives module 12345 / 500 = 24 and component
// 493 % 20 = 13, hence src/module_24/component_13/file_12345.rs.
std::vector<pcs::FileRow> file_rows() {
    std::vector<pcs::FileRow> rows;
    rows.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        pcs::FileRow row;
        row.path = fmt::format("src/module_{}/component_{}/file_{}.rs", i / 500, (i / 25) % 20, i);
        // The product grows with i and stays far below 64 bits for 25,000 rows, so no two rows
        // share a hash. It is padded with zeros to 64 hex digits.
        row.content_hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761ULL);
        row.size = 1000 + static_cast<std::uint64_t>(i);
        row.mtime_ms = 1'700'000'000'000 + i;
        row.classification = "source";
        rows.push_back(std::move(row));
    }
    return rows;
}

// The attached store's data directory, filled once through the store itself.
fs::path const& populated_data_dir() {
    // Declared before the path because the initialiser below uses it, and static so that the files
    // last until the program exits.
    static StoreBenchDir dir;
    static fs::path const path = [] {
        ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1);
        // The open takes only the key, so the data folder has to be in the environment before this
        // call.
        auto handle = pcs::open_or_recover(kKey);
        if (!handle) throw std::runtime_error(handle.error().message);
        if (!handle->database->upsert_files(kKey, "", file_rows())) throw std::runtime_error("file rows");
        std::vector<ravel::project_context::Claim> claims;
        claims.reserve(kClaims);
        for (int i = 0; i < kClaims; ++i) {
            ravel::project_context::Claim c;
            c.id = fmt::format("claim-{}", i);
            // The two remainders repeat together after 97 * 50 = 4,850 claims, so claim-0 and
            // claim-4850 have the same text and differ by id and path.
            c.claim_text = fmt::format("component {} keeps its state in module {}", i % 97, i % 50);
            c.scope.project_key = kKey;
            c.scope.paths = {fmt::format("src/module_{}/file_{}.rs", i % 50, i)};
            c.evidence_refs.push_back({fmt::format("ev-{}", i), "file", c.scope.paths[0], c.scope.paths[0], 1U,
                                       10U, {}, {}, "2026-01-01T00:00:00.000Z", {}, {}});
            c.created_at = c.updated_at = "2026-01-01T00:00:00.000Z";
            claims.push_back(std::move(c));
        }
        if (!handle->database->upsert_claims(claims)) throw std::runtime_error("claims");
        // A SQLite checkpoint moves the write-ahead log into the main file, so the opens timed
        // later find the rows there.
        handle->database->checkpoint();
        return dir.path();
    }();
    return path;
}

void BM_AttachStore(benchmark::State& state) {
    // Keeps log lines below warning level out of the benchmark's output and its timing.
    spdlog::set_level(spdlog::level::warn);
    // Called for its effect: the store is filled here, before the loop, if no earlier benchmark
    // has done so.
    populated_data_dir();
    for (auto _ : state) {
        auto handle = pcs::open_or_recover(kKey);
        // An attach that leaves notes counts as failed, so only one with nothing to report is
        // measured. The handle goes out of scope within the iteration, so its release is timed as
        // well.
        if (!handle || !handle->notes.empty()) state.SkipWithError("attach failed");
        benchmark::DoNotOptimize(handle);
    }
}
BENCHMARK(BM_AttachStore)->Unit(benchmark::kMillisecond);

void BM_BareSqliteOpen(benchmark::State& state) {
    // Repeats the folder layout that open_or_recover uses and must change with it. Without the
    // create flag, a wrong path fails to open instead of making an empty database.
    auto const file = (populated_data_dir() / "project-context" / "v1" / kKey / "project-context.sqlite3").string();
    for (auto _ : state) {
        auto conn = ravel::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
        if (!conn) state.SkipWithError("open failed");
        // A first statement makes SQLite read the schema, as any use does.
        auto stmt = conn->prepare("SELECT value FROM pc_meta WHERE key = 'schema_version'");
        if (!stmt || !stmt->step()) state.SkipWithError("read failed");
    }
}
BENCHMARK(BM_BareSqliteOpen)->Unit(benchmark::kMillisecond);

void BM_UpsertFiles(benchmark::State& state) {
    auto const rows = file_rows();
    StoreBenchDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new file for each iteration, so the rows always go into empty tables and never replace
        // earlier ones. Creating it falls in the paused part.
        auto db = pcs::PcDatabase::open(dir.path() / fmt::format("upsert-{}.sqlite3", round++));
        if (!db) state.SkipWithError("open failed");
        state.ResumeTiming();
        auto written = (*db)->upsert_files(kKey, "w", rows);
        // A write that reports fewer rows than it was given is an error too, not only a failed
        // call.
        if (!written || *written != rows.size()) state.SkipWithError("upsert failed");
    }
}
BENCHMARK(BM_UpsertFiles)->Unit(benchmark::kMillisecond);

void BM_PlainInsertFiles(benchmark::State& state) {
    auto const rows = file_rows();
    StoreBenchDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto path = dir.path() / fmt::format("plain-{}.sqlite3", round++);
        // Opened only to create the tables. This temporary is gone at the end of the condition,
        // before the plain connection opens the same file.
        if (!pcs::PcDatabase::open(path)) state.SkipWithError("open failed");
        auto conn = ravel::sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
        state.ResumeTiming();
        (void)conn->execute_batch("BEGIN");
        // One prepared statement is run once per row inside a single transaction, so SQLite
        // commits once and not 25,000 times. The statement names only pc_files, while upsert_files
        // also writes the full-text rows.
        auto stmt = conn->prepare(
            "INSERT INTO pc_files (project_key, workspace_key, path, content_hash, size, mtime_ms, git_status, "
            "is_untracked, classification, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        // The reset comes first because SQLite refuses new bindings on a statement that has been
        // stepped and not reset.
        for (auto const& row : rows) {
            (void)stmt->reset();
            (void)stmt->bind_all(kKey, "w", row.path, row.content_hash, static_cast<std::int64_t>(row.size),
                                 row.mtime_ms, row.git_status, std::int64_t{0}, row.classification,
                                 "2026-01-01T00:00:00.000Z");
            (void)stmt->run();
        }
        (void)conn->execute_batch("COMMIT");
    }
}
BENCHMARK(BM_PlainInsertFiles)->Unit(benchmark::kMillisecond);

}  // namespace
