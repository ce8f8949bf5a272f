// One scan's 1,000 observations stored through `upsert_scan_batch` (each
// finding looked up by fingerprint, inserted and read back, the source's read
// position, one transaction) beside 1,000 plain INSERTs of the same rows in
// one transaction with one prepared statement, taken in turn.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "core/random.h"
#include "interleaved_pairs.h"
#include "storage/database.h"
#include "storage/monitor_store.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

// Stores the same generated scan twice per iteration, first by plain_inserts and then by
// upsert_scan_batch, and times each alone. Both write to one database that is kept for the whole
// run, so they meet the same growing file. The two times go to InterleavedPairs as a pair, and the
// batch's own time is also the one given to the benchmark library.
constexpr int kEvents = 1000;

// The scan number is part of each fingerprint, such as "fp-3-17" for event 17 of scan 3, so every
// scan brings findings that were not stored before.
std::vector<NewMonitorEvent> scan_of(int scan) {
    std::vector<NewMonitorEvent> events;
    for (int i = 0; i < kEvents; ++i)
        events.push_back(NewMonitorEvent{"/srv/app", "source-1", "prod",
                                         "fp-" + std::to_string(scan) + "-" + std::to_string(i), "error",
                                         "TypeError in handler " + std::to_string(i),
                                         "TypeError: cannot read properties of undefined (reading 'id') at handler " +
                                             std::to_string(i) + " (/srv/app/src/routes.js:120:17)",
                                         1, 1'700'000'000 + i});
    return events;
}

// The floor: the same rows, no look-up and no read-back.
bool plain_inserts(Database& db, std::vector<NewMonitorEvent> const& events) {
    auto guard = db.lock();
    if (!guard) return false;
    auto tx = sqlite::Transaction::begin(guard->conn());
    if (!tx) return false;
    auto stmt = guard->conn().prepare(
        "INSERT INTO monitor_findings (id, project_path, source_id, environment, fingerprint, severity, title, "
        "sample, occurrences, first_seen, last_seen, status, diagnosis, session_id, fix_branch, regressed_count, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'new', '', '', '', 0, ?12, ?13)");
    if (!stmt) return false;
    for (auto const& e : events) {
        // The prefix keeps these fingerprints apart from those that upsert_scan_batch stores from
        // the same events: "plain-fp-0-5" beside "fp-0-5". The reset is needed in every round,
        // since SQLite refuses to bind values to a statement that has been stepped and not reset.
        if (!stmt->bind_all(uuid_v4(), e.project_path, e.source_id, e.environment, "plain-" + e.fingerprint,
                            e.severity, e.title, e.sample, e.count, e.seen_at, e.seen_at, e.seen_at, e.seen_at) ||
            !stmt->run() || !stmt->reset())
            return false;
    }
    return tx->commit().has_value();
}

void BM_ScanBatchBesidePlainInserts(benchmark::State& state) {
    test::TempDir dir;
    auto db = Database::open((dir / "bench.db").string()).value();
    bench::InterleavedPairs pairs;
    int scan = 0;
    for (auto _ : state) {
        auto events = scan_of(scan++);
        // scan was already raised on the line above, so the read position is 4,096 in the first
        // iteration and grows by 4,096 with each scan.
        std::vector<MonitorWatermark> positions{{"source-1", "/srv/app/log/app.log", 4096L * scan, "", 1'700'000'000}};
        bench::Section floor_section;
        bool const inserted = plain_inserts(*db, events);
        // Read before the second section begins, so that the time of the batch does not enter the
        // floor.
        auto const floor = floor_section.elapsed();
        bench::Section ours_section;
        auto stored = upsert_scan_batch(*db, events, positions);
        auto const ours = ours_section.elapsed();
        // Checked after both times are taken. Every finding of the scan is new, so as many must
        // come back as were sent.
        if (!inserted || !stored || stored->size() != events.size()) {
            state.SkipWithError("a batch failed");
            return;
        }
        pairs.add(ours, floor);
        // The library expects seconds and ours.first is in milliseconds. UseManualTime below makes
        // this the reported time, which leaves out building the events and the plain inserts.
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
}
BENCHMARK(BM_ScanBatchBesidePlainInserts)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    // Has to come after Initialize, which takes the flags it knows out of argv; whatever is left
    // is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
