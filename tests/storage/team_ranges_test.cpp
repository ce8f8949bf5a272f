// Unsigned Team values above SQLite's INTEGER range are refused before the
// connection is locked: each call returns while another holder keeps the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "storage/team_control.h"
#include "storage/team_metrics.h"
#include "storage/team_tasks.h"
#include "storage/team_turns.h"
#include "team_fixture.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

// Holds the connection lock on the test thread while each storage call runs on another one, and
// expects the call to come back with its range error all the same. A call that asked for the
// connection first would hang until the lock is released, which the time limit turns into a
// failure. Afterwards the tables must still be empty.
struct TeamRanges : TeamFixture {};

TEST_F(TeamRanges, RefusedWithoutWaitingForTheConnection) {
    add_run("r1");
    struct Case {
        std::string name;
        std::function<Result<void>(Database&)> call;
        std::string error;
    };
    // The calls return different result types. This drops the value and keeps the error, so that
    // they fit the one signature in Case.
    auto drop = [](auto result) -> Result<void> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    Case const cases[] = {
        {"turn generation",
         [&](Database& db) {
             auto t = turn("tt", "r1", "w");
             t.assignment_generation = kTooBig;
             return storage::begin_team_turn(db, t);
         },
         "Team turn assignment_generation exceeds SQLite INTEGER"},
        {"finished turn tokens",
         [&](Database& db) {
             // 1 and 2 are in range, so the error has to name the third count.
             return drop(storage::finish_active_team_turn(db, "r1", "w", "completed", {1, 2, kTooBig}, std::nullopt, 1));
         },
         "Team turn reasoning_tokens exceeds SQLite INTEGER"},
        {"recovery epoch",
         [&](Database& db) {
             auto t = turn("tt", "r1", "w", 1, kTooBig);
             t.turn_kind = "recovery";
             t.rework = true;
             return drop(storage::ensure_recovered_team_turn(db, t));
         },
         "Recovered Team turn cancellation_epoch exceeds SQLite INTEGER"},
        {"sub-agent total",
         [&](Database& db) {
             return drop(storage::finish_native_child_turn(db, "r1", "w", "c", "completed", std::nullopt, kTooBig, 1));
         },
         "Native child provider token count exceeds SQLite INTEGER"},
        {"usage counter",
         [&](Database& db) {
             return storage::upsert_team_usage(db, {"r1", "w", kTooBig, 0, 0, 0, 0, {}, {}, {}, 1});
         },
         "Team usage input_tokens exceeds SQLite INTEGER"},
        {"lock wait", [&](Database& db) { return storage::record_team_lock_wait(db, "r1", kTooBig, true, 1); },
         "Team lock wait exceeds SQLite INTEGER"},
        {"claim generation",
         [&](Database& db) { return storage::replace_team_claims(db, "r1", "r1:a", "w", kTooBig, {"src/**"}, 1); },
         "Insert fenced team claim failed: out of range integral type conversion attempted"},
        {"lease base generation",
         [&](Database& db) { return drop(storage::validate_team_write_lease(db, "r1", "w", 1, kTooBig, 1)); },
         "Validate Team write lease failed: out of range integral type conversion attempted"},
        {"benchmark count",
         [&](Database& db) {
             storage::EconomicBenchmarkSample s;
             s.id = "b";
             // The sample must pass the ordinary validation, with non-blank texts, a known shape
             // and non-zero totals. Otherwise the general "invalid" error would hide the range
             // error.
             s.cohort_id = s.workload_fingerprint = s.committed_diff_fingerprint = "x";
             s.multiplier = 3;
             s.workload_shape = storage::WorkloadShape::Serial;
             s.total_criteria = s.elapsed_ms = s.model_turns = 1;
             s.known_tokens = kTooBig;
             return storage::upsert_team_economic_benchmark(db, s);
         },
         "Team benchmark known tokens exceeds SQLite range"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = db->lock();
        // Has to stop the test here, because held is dereferenced further down.
        ASSERT_TRUE(held);
        // launch::async forces a separate thread. A deferred task would not start until get(), so
        // wait_for could not report it ready.
        auto pending = std::async(std::launch::async, [&] { return c.call(*db); });
        // The outcome is just noted here. The lock is released before get(), since a call still
        // waiting for it would otherwise block this thread for good.
        bool const returned = pending.wait_for(2s) == std::future_status::ready;
        { auto release = std::move(*held); }
        EXPECT_TRUE(returned) << "the call waited for the connection";
        EXPECT_EQ(error_of(pending.get()), "Database error: " + c.error);
    }
    // The counts are unsigned, so the sum is 0 only if each of the four tables is empty.
    EXPECT_EQ(count("SELECT 1 FROM team_turn_ledger") + count("SELECT 1 FROM team_usage_ledger") +
                  count("SELECT 1 FROM team_claims") + count("SELECT 1 FROM team_economic_benchmarks"),
              0u);
}

}  // namespace
}  // namespace ravel::test
