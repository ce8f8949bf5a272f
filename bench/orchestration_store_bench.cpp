// The orchestration store's two hot paths beside their floors: appending a
// custom event through the store (validation, lock, immediate transaction,
// sequence allocation, insert, commit) beside a bare prepared UPDATE and
// INSERT in one transaction; and reading a run with 200 attempts beside a
// plain SELECT of the same rows into JSON.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/store/journal.h"
#include "orchestration/store/runs.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

// A new database holding one run and the given number of attempts, written with plain SQL so that
// building it does not go through the store being measured.
struct StoreFixture {
    test::TempDir dir;
    // Declared after dir, so this handle is dropped before the directory is removed.
    std::shared_ptr<Database> db;

    explicit StoreFixture(int attempts) {
        db = *Database::open((dir / "ravelthorn.db").string());
        // Held until the constructor returns; the benchmarks take the lock themselves afterwards.
        auto guard = db->lock();
        std::string sql =
            "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
            "updated_at) VALUES ('run', '/p', 'key', 'o', '{\"nodes\":[]}', 'running', 1, 1);";
        // Node names are padded to three digits so that text order is number order: node002 sorts
        // before node010, where node2 would come after node10. Doubled braces are fmt's escape for
        // literal ones. For i = 7 the row has id a7, node007 and session-7.
        for (int i = 0; i < attempts; ++i)
            sql += fmt::format(
                "INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, executor_json, "
                "input_json, output_json, session_id, created_at, updated_at) VALUES ('a{0}', 'run', 'node{0:03}', 1, "
                "'succeeded', '{{\"agent\":\"codex\",\"modelTier\":\"premium\"}}', '{{\"spec\":\"text of node {0}\"}}', "
                "'{{\"summary\":\"done\",\"score\":10.1}}', 'session-{0}', 1, 1);",
                i);
        (void)guard->conn().execute_batch(sql);
    }
};

void BM_StoreAppendCustomEvent(benchmark::State& state) {
    StoreFixture fixture(1);
    orchestration::AppendOrchestrationEventInput input;
    input.run_id = "run";
    input.event_type = "custom.view.opened";
    input.payload = Json{{"panel", "steps"}, {"index", 3}};
    // The input is built once, but each iteration adds another event to the same run, so the table
    // grows while the benchmark runs.
    for (auto _ : state) {
        auto event = orchestration::append_orchestration_event(*fixture.db, input);
        if (!event) state.SkipWithError(event.error().message().c_str());
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_StoreAppendCustomEvent);

void BM_BareUpdateInsert(benchmark::State& state) {
    StoreFixture fixture(1);
    // Lives outside the loop so that no two inserts carry the same run and sequence number.
    std::int64_t seq = 0;
    for (auto _ : state) {
        auto guard = fixture.db->lock();
        // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first UPDATE, the
        // same kind of transaction as the store's append.
        auto& conn = guard->conn();
        (void)conn.execute_batch("BEGIN IMMEDIATE");
        // Both statements are prepared again in each iteration, so the floor includes compiling
        // their SQL.
        auto update = conn.prepare("UPDATE orchestration_runs SET last_event_seq = last_event_seq + 1, updated_at = ?1 "
                                   "WHERE id = ?2");
        (void)update->bind_all(std::int64_t{2}, "run");
        (void)update->run();
        // The sequence number comes from the local counter and is not read back from the UPDATE:
        // the first event gets 1,000,000,001, the next 1,000,000,002.
        auto insert = conn.prepare("INSERT INTO orchestration_events (run_id, seq, step_id, event_type, payload_json, "
                                   "created_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5)");
        (void)insert->bind_all("run", ++seq + 1'000'000'000, "custom.view.opened", R"({"panel":"steps","index":3})",
                               std::int64_t{2});
        (void)insert->run();
        (void)conn.execute_batch("COMMIT");
    }
}
BENCHMARK(BM_BareUpdateInsert);

void BM_StoreGetRun200Attempts(benchmark::State& state) {
    StoreFixture fixture(200);
    for (auto _ : state) {
        auto detail = orchestration::get_orchestration_run(*fixture.db, "run");
        if (!detail) state.SkipWithError(detail.error().message().c_str());
        benchmark::DoNotOptimize(detail);
    }
}
BENCHMARK(BM_StoreGetRun200Attempts);

// Reads only the attempts, not the run's own row: 200 rows of 19 columns, so 3,800 values are
// turned into JSON in each iteration.
void BM_PlainSelect200AttemptsIntoJson(benchmark::State& state) {
    StoreFixture fixture(200);
    for (auto _ : state) {
        // The guard outlives the statement, which is declared after it and so finalised while the
        // lock is still held.
        auto guard = fixture.db->lock();
        auto stmt = guard->conn().prepare(
            "SELECT id, run_id, node_id, attempt, status, executor_json, session_id, worktree_path, branch, input_json, "
            "output_json, error_message, cost_usd, input_tokens, output_tokens, started_at, finished_at, created_at, "
            "updated_at FROM orchestration_step_attempts WHERE run_id = ?1 ORDER BY node_id, attempt");
        (void)stmt->bind(1, "run");
        Json rows = Json::array();
        while (*stmt->step()) {
            Json row = Json::object();
            for (int c = 0; c < stmt->column_count(); ++c) {
                std::string const name = stmt->column_name(c);
                // The order of these tests matters. NULL comes first, or an empty _json column
                // would be handed to the parser; the name comes next, because JSON is stored as
                // text and its type alone would not tell it from a plain string.
                if (stmt->column_is_null(c)) {
                    row[name] = nullptr;
                } else if (name.ends_with("_json")) {
                    // Parsed so that the row holds nested JSON: executor_json becomes an object
                    // with an agent and a modelTier, not a quoted string.
                    row[name] = *parse_json(stmt->column_text(c));
                } else if (stmt->column_type(c) == SQLITE_INTEGER) {
                    // The type asked for here is that of the value in this row, not the one the
                    // column was declared with.
                    row[name] = stmt->column_int64(c);
                } else if (stmt->column_type(c) == SQLITE_FLOAT) {
                    row[name] = stmt->column_double(c);
                } else {
                    row[name] = stmt->column_text(c);
                }
            }
            rows.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PlainSelect200AttemptsIntoJson);

}  // namespace
}  // namespace ravel
