// Reading a live Team run's state (`team_state`: the run row, the
// observability and economics refreshes, the combined snapshot) on a
// database file whose turn ledger holds 1,000 rows, beside the two metric
// queries the refreshes run, called bare.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "json/json.h"
#include "storage/database.h"
#include "storage/team_metrics.h"
#include "storage/team_rows.h"
#include "support/temp_dir.h"
#include "team/effects/team_queries.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace {

// Size of the stored history; the insert loop below derives all its column values from the row
// index.
constexpr int kLedgerRows = 1000;

// A stored, live run of a lead and two workers with kLedgerRows finished turns.
struct LiveRun {
    // Declared first so that it is destroyed last, after the database whose file lies in it.
    ravel::test::TempDir dir;
    std::shared_ptr<ravel::Database> db;
    ravel::TeamRegistry teams;

    // Builds both halves of a run, the stored rows and the runtime in the registry, under the one
    // id "tr-bench". Any failure throws before timing starts.
    LiveRun() {
        auto opened = ravel::Database::open((dir.path() / "ravelthorn.db").string());
        if (!opened) throw std::runtime_error(opened.error().message());
        db = *opened;
        ravel::storage::TeamRunRow run{"tr-bench", "lead", "/p", "/p", 3, "running", "strict", "{}", 1, std::nullopt};
        if (!ravel::storage::insert_team_run(*db, run)) throw std::runtime_error("insert_team_run failed");
        // One explicit transaction around all inserts, so that the file is committed once and not
        // once per row.
        std::string sql = "BEGIN;";
        // Spreads the rows over 2 workers, 40 tasks and 3 generations, with every third row a
        // rework. For i = 41 that gives 'tt-41', session 'w2', 'task-1', generation 3 and rework
        // 1; for i = 0 it gives 'w1', 'task-0', generation 1 and rework 0.
        for (int i = 0; i < kLedgerRows; ++i)
            sql += fmt::format(
                "INSERT INTO team_turn_ledger (id, run_id, session_id, provider_turn_id, member_role, task_id, "
                "assignment_generation, turn_kind, model, effort, mode, rework, status, input_tokens, output_tokens, "
                "reasoning_tokens, cancellation_epoch, started_at, completed_at) VALUES ('tt-{0}', 'tr-bench', "
                "'w{1}', 'p{0}', 'worker', 'task-{2}', {3}, 'assignment', 'gpt-5', 'high', 'standard', {4}, "
                "'completed', 100, 50, 10, 0, {0}, {0});",
                i, i % 2 + 1, i % 40, i % 3 + 1, i % 3 == 2 ? 1 : 0);
        sql += "COMMIT;";
        // The lock is a temporary that lasts to the end of this full condition, so it covers the
        // whole batch.
        if (!db->lock()->conn().execute_batch(sql)) throw std::runtime_error("ledger insert failed");
        // The member ids match the session ids written to the ledger, so the board and the stored
        // turns describe the same workers.
        auto board = ravel::team::TeamCoordinator::with_injection_cap("tr-bench", "lead", true, 100);
        board.add_member("lead", "Lead", 0, false, 0);
        board.add_member("w1", "One", 1, true, 0);
        board.add_member("w2", "Two", 2, true, 0);
        teams.insert_run("tr-bench", ravel::team::RunRuntime::with_runtime_config(
                                         std::move(board), ravel::team::MessagingPortKind::InjectedTurns, 3, 3, true));
    }
};

// The run is built before the loop, so its setup is not timed.
void BM_TeamGetState(benchmark::State& state) {
    LiveRun run;
    for (auto _ : state) {
        auto snapshot = ravel::team_effects::team_state(*run.db, run.teams, "tr-bench");
        // Two layers are checked: the call may fail, or it may succeed without finding a run.
        if (!snapshot || !*snapshot) state.SkipWithError("team_state failed");
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_TeamGetState)->Unit(benchmark::kMicrosecond);

// Gives the share of `team_state` that the metric queries alone account for, on an identically
// built run.
void BM_BareTeamMetricQueries(benchmark::State& state) {
    LiveRun run;
    for (auto _ : state) {
        auto p1 = ravel::storage::team_p1_metrics(*run.db, "tr-bench", ravel::team::now_ms());
        auto p2 = ravel::storage::team_p2_metrics(*run.db, "tr-bench", ravel::team::now_ms());
        if (!p1 || !p2) state.SkipWithError("metric query failed");
        // Keeps the compiler from discarding results that nothing else reads.
        benchmark::DoNotOptimize(p1);
        benchmark::DoNotOptimize(p2);
    }
}
BENCHMARK(BM_BareTeamMetricQueries)->Unit(benchmark::kMicrosecond);

}  // namespace
