// One member turn through the Team turn ledger on a database file: opened
// under the admission fence (`begin_team_turn`) and closed with its usage
// (`finish_active_team_turn`), beside the bare SQLite statements the two
// methods run, prepared the same way (on every call) through the C API.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "storage/database.h"
#include "storage/team_rows.h"
#include "storage/team_turns.h"
#include "support/temp_dir.h"

namespace {

// A database file with one running Team run and its open control row.
std::shared_ptr<ravel::Database> team_database(ravel::test::TempDir const& dir) {
    // `open` yields a result holding a shared pointer, hence the double dereference below to reach
    // the database itself.
    auto db = ravel::Database::open((dir.path() / "ravelthorn.db").string());
    if (!db) throw std::runtime_error(db.error().message());
    ravel::storage::TeamRunRow run{"tr-bench", "lead", "/p", "/p", 3, "running", "advisory", "{}", 1, std::nullopt};
    if (!ravel::storage::insert_team_run(**db, run)) throw std::runtime_error("insert_team_run failed");
    return *db;
}

// An active assignment turn of "worker-1". The provider turn id, the rework flag and the
// cancellation epoch keep the defaults of the row type; the bare insert further down binds 'root',
// 0 and 0 for them.
ravel::storage::TeamTurnRow bench_turn(std::string id, std::int64_t now) {
    ravel::storage::TeamTurnRow t;
    t.id = std::move(id);
    t.run_id = "tr-bench";
    t.session_id = "worker-1";
    t.member_role = "worker";
    t.task_id = "tr-bench:a";
    t.assignment_generation = 1;
    t.turn_kind = "assignment";
    t.model = "gpt-5";
    t.effort = "high";
    t.mode = "standard";
    t.status = "active";
    t.started_at = now;
    return t;
}

// Each iteration closes the turn it opened, so the next one finds no active turn for the session.
// The ledger still grows by one row per iteration, as it does in the bare variant.
void BM_TeamTurnBeginFinish(benchmark::State& state) {
    ravel::test::TempDir dir;
    auto db = team_database(dir);
    std::int64_t n = 0;
    for (auto _ : state) {
        // The counter makes the ids unique and moves the clock: turn n starts at 1000 + n and ends
        // at 1500 + n, a duration of 500.
        ++n;
        if (!ravel::storage::begin_team_turn(*db, bench_turn("tt-" + std::to_string(n), 1000 + n)))
            state.SkipWithError("begin_team_turn failed");
        // The same four token counts that the bare update binds as input, output, reasoning and
        // cached input.
        auto row = ravel::storage::finish_active_team_turn(*db, "tr-bench", "worker-1", "completed", {100, 50, 10, 20},
                                                           std::nullopt, 1500 + n);
        if (!row || !*row) state.SkipWithError("finish_active_team_turn failed");
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_TeamTurnBeginFinish)->Unit(benchmark::kMicrosecond);

// The same statements straight through the C API, each prepared per call.
void exec(sqlite3* db, char const* sql) {
    // Used for the transaction statements, which have neither parameters nor rows.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_BareTeamTurnStatements(benchmark::State& state) {
    ravel::test::TempDir dir;
    auto db = team_database(dir);
    // Held for the whole benchmark, because the raw connection below is used without any further
    // locking. Taking the lock is therefore not part of this baseline's timing.
    auto guard = db->lock();
    sqlite3* conn = guard->conn().raw();
    std::int64_t n = 0;
    for (auto _ : state) {
        ++n;
        std::string const id = "tt-" + std::to_string(n);
        sqlite3_stmt* s = nullptr;
        // The admission fence is the SELECT: it yields a row just when the run's control row is
        // open and carries the epoch bound to ?13, so a closed run or a changed epoch inserts
        // nothing.
        sqlite3_prepare_v2(conn,
                           "INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, member_role, "
                           "task_id, assignment_generation, turn_kind, model, effort, mode, rework, "
                           "cancellation_epoch, status, started_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                           "?11, ?12, ?13, 'active', ?14 FROM team_run_control WHERE run_id = ?2 AND admission_state "
                           "= 'open' AND cancellation_epoch = ?13",
                           -1, &s, nullptr);
        // Entry i belongs to parameter i + 1. The null at index 6 marks ?7, the assignment
        // generation, which is bound as an integer after the loop.
        char const* texts[] = {id.c_str(), "tr-bench",   "worker-1", "root", "worker",  "tr-bench:a",
                               nullptr,    "assignment", "gpt-5",    "high", "standard"};
        for (int i = 0; i < 11; ++i)
            if (texts[i]) sqlite3_bind_text(s, i + 1, texts[i], -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 7, 1);
        sqlite3_bind_int64(s, 12, 0);
        sqlite3_bind_int64(s, 13, 0);
        sqlite3_bind_int64(s, 14, 1000 + n);
        // An insert that selects no row also ends in SQLITE_DONE, so the change count is what
        // shows that the fence admitted the turn.
        if (sqlite3_step(s) != SQLITE_DONE || sqlite3_changes(conn) != 1) state.SkipWithError("insert failed");
        sqlite3_finalize(s);

        // Lookup, update and re-read form one transaction. DEFERRED takes no lock at this point;
        // the read lock comes with the first SELECT and the write lock with the UPDATE.
        exec(conn, "BEGIN DEFERRED");
        sqlite3_prepare_v2(conn,
                           "SELECT id FROM team_turn_ledger WHERE run_id = ?1 AND session_id = ?2 AND "
                           "provider_turn_id = 'root' AND status = 'active'",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, "tr-bench", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, "worker-1", -1, SQLITE_TRANSIENT);
        std::string found;
        // The text belongs to the statement and is gone after the finalize below, so it is copied
        // into `found` first.
        if (sqlite3_step(s) == SQLITE_ROW) found = reinterpret_cast<char const*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);

        // The status condition keeps a turn that is already closed from being closed again. With
        // ?7 null the duration is computed from the start: for n = 1 that is 1501 - 1001 = 500,
        // and MAX stops a clock that ran backwards from giving a negative value.
        sqlite3_prepare_v2(conn,
                           "UPDATE team_turn_ledger SET status = ?2, input_tokens = ?3, output_tokens = ?4, "
                           "reasoning_tokens = ?5, cached_input_tokens = ?6, duration_ms = COALESCE(?7, MAX(?8 - "
                           "started_at, 0)), completed_at = ?8 WHERE id = ?1 AND status = 'active'",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, found.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, "completed", -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, 100);
        sqlite3_bind_int64(s, 4, 50);
        sqlite3_bind_int64(s, 5, 10);
        sqlite3_bind_int64(s, 6, 20);
        sqlite3_bind_null(s, 7);
        sqlite3_bind_int64(s, 8, 1500 + n);
        sqlite3_step(s);
        sqlite3_finalize(s);

        // Reads the closed row back in full, since the measured method returns it to its caller.
        sqlite3_prepare_v2(conn,
                           "SELECT id, run_id, session_id, provider_turn_id, member_role, task_id, "
                           "assignment_generation, turn_kind, model, effort, mode, rework, status, input_tokens, "
                           "output_tokens, reasoning_tokens, cached_input_tokens, provider_reported_tokens, "
                           "duration_ms, cancellation_epoch, started_at, completed_at FROM team_turn_ledger WHERE id "
                           "= ?1",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, found.c_str(), -1, SQLITE_TRANSIENT);
        std::int64_t sum = 0;
        // Touches all 22 selected columns so that their values are really fetched; the sum has no
        // meaning beyond that. The bound must follow the column list above.
        if (sqlite3_step(s) == SQLITE_ROW)
            for (int c = 0; c < 22; ++c) sum += sqlite3_column_bytes(s, c) + sqlite3_column_int64(s, c);
        sqlite3_finalize(s);
        // Comes after the last finalize, so no statement is still reading when the transaction
        // ends.
        exec(conn, "COMMIT");
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_BareTeamTurnStatements)->Unit(benchmark::kMicrosecond);

}  // namespace
