// The API cost summary over 100,000 logged calls, beside its eight SQL
// statements run bare on a connection of their own (prepared, stepped to the
// end and finalized on every call, no value converted). Rows spread over 4
// providers, 6 features, 40 models, both billings and known and unknown
// prices, on a database file opened through the full opening sequence.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "storage/api_log_store.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

constexpr int kRows = 100'000;

// Only calls billed to an API key count towards cost or towards unknown prices. SUM over no rows
// is NULL, which COALESCE turns into 0.0. The grouped statements test inside CASE rather than in
// WHERE, so a provider or feature with nothing but subscription calls still gets its row.
constexpr char const* kStatements[] = {
    "SELECT COALESCE(SUM(cost_usd), 0.0) FROM api_logs WHERE cost_usd_known = 1 AND billing = 'api_key'",
    "SELECT COUNT(*) FROM api_logs",
    "SELECT COUNT(*) FROM api_logs WHERE cost_usd_known = 0 AND billing = 'api_key'",
    "SELECT COUNT(*) FROM api_logs WHERE billing = 'subscription'",
    "SELECT MIN(timestamp) FROM api_logs",
    "SELECT DISTINCT model FROM api_logs WHERE cost_usd_known = 0 AND billing = 'api_key' ORDER BY model",
    "SELECT provider, COALESCE(SUM(CASE WHEN cost_usd_known = 1 AND billing = 'api_key' THEN cost_usd ELSE 0.0 END), "
    "0.0), COUNT(*), SUM(CASE WHEN cost_usd_known = 0 AND billing = 'api_key' THEN 1 ELSE 0 END) FROM api_logs GROUP "
    "BY provider ORDER BY provider",
    "SELECT feature, COALESCE(SUM(CASE WHEN cost_usd_known = 1 AND billing = 'api_key' THEN cost_usd ELSE 0.0 END), "
    "0.0), COUNT(*), SUM(CASE WHEN cost_usd_known = 0 AND billing = 'api_key' THEN 1 ELSE 0 END) FROM api_logs GROUP "
    "BY feature ORDER BY feature",
};

// Ends the process, because the fixture is built outside any timed loop; being noreturn, it lets
// the constructor use the opened database straight after the check.
[[noreturn]] void die(std::string const& what) {
    std::fprintf(stderr, "api cost summary bench: %s\n", what.c_str());
    std::abort();
}

struct Fixture {
    // Declared first because file is built from it, and so destroyed last, after the fixture has
    // let go of db.
    test::TempDir dir;
    std::filesystem::path file = dir / "ravelthorn.db";
    std::shared_ptr<Database> db;
    sqlite3* bare = nullptr;

    Fixture() {
        auto opened = Database::open(file.string());
        if (!opened) die(opened.error().message());
        db = *opened;
        auto guard = db->lock();
        if (!guard) die("lock");
        // One transaction around all the inserts; without it SQLite would commit each row on its
        // own.
        std::string sql = "BEGIN;";
        char const* providers[] = {"anthropic", "openai", "gemini", "openrouter"};
        char const* features[] = {"changelog_turn", "session_digest", "assistant_chat", "super_bro", "recap", "goal"};
        for (int i = 0; i < kRows; ++i) {
            // A subscription row has i divisible by 10, so models 0, 10, 20 and 30 are never
            // billed to a key. Prices are unknown where 7 divides i: 14,286 rows, of which 1,429
            // are subscriptions, leaving 12,857 for the unknown-price counts.
            bool subscription = i % 10 == 0;
            bool known = i % 7 != 0;
            // Row 7 falls on day 8 at second 7, with provider openrouter, model-7 and feature
            // session_digest, an unknown price stored as 0.0 and billing api_key. The day stays
            // within 1 to 28, and i padded to six digits makes the fraction of a second.
            sql += fmt::format(
                "INSERT INTO api_logs (id, timestamp, provider, model, session_id, correlation_kind, correlation_id, "
                "feature, input_tokens, output_tokens, cost_usd, cost_usd_known, billing, success) VALUES "
                "('id-{0}', '2026-01-{1:02}T00:00:{2:02}.{0:06}+00:00', '{3}', 'model-{4}', 's{5}', 'session', "
                "'s{5}', '{6}', {7}, {8}, {9}, {10}, '{11}', 1);",
                i, 1 + i % 28, i % 60, providers[i % 4], i % 40, i % 500, features[i % 6], 1000 + i % 900,
                200 + i % 300, known ? 0.001 * (i % 50) : 0.0, known ? 1 : 0, subscription ? "subscription" : "api_key");
        }
        sql += "COMMIT;";
        if (!guard->conn().execute_batch(sql)) die("cannot plant the rows");
        // Opened after the commit, so the rows are there to read; a read-only open does not create
        // a missing file.
        if (sqlite3_open_v2(file.c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("bare open");
    }
    ~Fixture() { sqlite3_close(bare); }
};

Fixture& fixture() {
    // Built on the first call and shared by both benchmarks, which ask for it before their loops,
    // so planting the rows is not timed.
    static Fixture f;
    return f;
}

void BM_get_api_cost_summary(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto summary = ApiLogStore(*f.db).get_api_cost_summary();
        // The count shows that the summary covered every planted row and did not come back quickly
        // over an empty table.
        if (!summary || summary->total_calls != kRows) state.SkipWithError("summary failed");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_get_api_cost_summary)->Unit(benchmark::kMillisecond);

void BM_eight_statements_bare(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Each pass should step through 51 rows: one from each of the first five statements, 36
        // models, 4 providers and 6 features.
        long rows = 0;
        for (char const* sql : kStatements) {
            sqlite3_stmt* stmt = nullptr;
            // A failed prepare leaves stmt null; stepping it then returns an error rather than a
            // row, and finalizing null does nothing.
            if (sqlite3_prepare_v2(f.bare, sql, -1, &stmt, nullptr) != SQLITE_OK) state.SkipWithError("prepare");
            while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
            sqlite3_finalize(stmt);
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_eight_statements_bare)->Unit(benchmark::kMillisecond);

}  // namespace
