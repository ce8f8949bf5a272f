// Team usage, lock waits, first-level and economic metrics, account
// observations and benchmark samples on a database file.
#include "storage/team_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "json/json.h"
#include "storage/team_json.h"
#include "storage/team_tasks.h"
#include "storage/team_turns.h"
#include "storage/team_verification.h"
#include "team_fixture.h"

namespace ravel::test {
namespace {

using storage::EconomicBenchmarkSample;
using storage::TeamUsageRow;
using storage::WorkloadShape;

// Runs the Team metrics storage calls against run r1, which SetUp adds before each test, and
// checks both what they return and what the tables hold. closed_turn plants turn rows with plain
// SQL, so a test can choose tokens, model and status, while lock waits, verification counts,
// balances and benchmark samples go in through the storage calls. The reads then turn those rows
// into totals, percentages and JSON. Values that the calls themselves refuse, such as negative
// counts, are planted by SQL to test the reads.
struct TeamMetrics : TeamFixture {
    void SetUp() override {
        TeamFixture::SetUp();
        // Creation time 1000 is the starting point for the elapsed figures: read at 101000, the
        // run has lasted 100000 ms.
        add_run("r1", "lead", "running", 1000);
    }
    // A closed turn row with the given figures.
    void closed_turn(std::string const& id, std::string const& status, std::string const& set) {
        // The status is stored as given, so "active" yields an open turn too. Each turn gets a
        // session of its own, s-t1 for t1, and its token columns stay at their defaults. The
        // arguments are joined into the SQL text, so they must not contain a quote.
        exec(
            "INSERT INTO team_turn_ledger (id, run_id, session_id, member_role, task_id, turn_kind, model, effort, "
            "mode, status, started_at) VALUES ('" +
            id + "', 'r1', 's-" + id + "', 'worker', 'r1:a', 'assignment', 'm', 'e', 'standard', '" + status +
            "', 1500)");
        // The text is a raw SQL assignment list applied after the insert, so it can also override
        // inserted columns such as model or started_at.
        if (!set.empty()) exec("UPDATE team_turn_ledger SET " + set + " WHERE id = '" + id + "'");
    }
    // Passes validation as it stands, so a test can spoil one field and know what caused the
    // refusal. The id comes from both arguments, b-3-1000 by default, while cohort and
    // fingerprints are fixed; two samples with the same multiplier therefore compete for one
    // stored row.
    static EconomicBenchmarkSample sample(std::uint32_t multiplier = 3, std::int64_t created = 1000) {
        EconomicBenchmarkSample s;
        s.id = "b-" + std::to_string(multiplier) + "-" + std::to_string(created);
        s.cohort_id = "c1";
        s.workload_fingerprint = "sha256:abc";
        s.committed_diff_fingerprint = "sha256:def";
        s.multiplier = multiplier;
        s.workload_shape = WorkloadShape::Parallel;
        s.accepted_criteria = 4;
        s.total_criteria = 5;
        s.elapsed_ms = 60000;
        s.model_turns = 12;
        s.known_tokens = 5000;
        s.created_at = created;
        return s;
    }
};

// An upsert keeps the larger of the stored and the given counter; it neither adds nor overwrites.
// Over the three rows for w1 the first counter goes 100, 80, 120 and ends at 120, and the second
// goes 10, 20, 0 and ends at 20.
TEST_F(TeamMetrics, UsageCountersOnlyGrow) {
    TeamUsageRow row{"r1", "w1", 100, 10, 1, 0, 1, "gpt-5", "high", true, 500};
    expect_ok(storage::upsert_team_usage(*db, row));
    // The null model and effort leave "gpt-5" and "high" in place, but a given false does replace
    // true. The time 400 is older than the stored 500.
    row = TeamUsageRow{"r1", "w1", 80, 20, 0, 0, 2, std::nullopt, std::nullopt, false, 400};
    expect_ok(storage::upsert_team_usage(*db, row));
    row = TeamUsageRow{"r1", "w1", 120, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 600};
    expect_ok(storage::upsert_team_usage(*db, row));
    // Goes in last but is expected first in the list. Its empty model must come back as an empty
    // string, not as null.
    expect_ok(
        storage::upsert_team_usage(*db, TeamUsageRow{"r1", "a0", 1, 1, 1, 1, 1, "", std::nullopt, std::nullopt, 1}));
    auto rows = value_of(storage::list_team_usage(*db, "r1"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].session_id, "a0");
    EXPECT_EQ(rows[0].model, "");
    EXPECT_EQ(rows[1], (TeamUsageRow{"r1", "w1", 120, 20, 1, 0, 2, "gpt-5", "high", false, 600}));

    // The value must be refused by name, because SQLite integers are signed 64-bit and a plain
    // conversion could turn it negative.
    EXPECT_EQ(error_of(storage::upsert_team_usage(*db, TeamUsageRow{"r1", "w1", 0, 0, 0, 0, kTooBig, {}, {}, {}, 1})),
              "Database error: Team usage observed_turns exceeds SQLite INTEGER");
    EXPECT_TRUE(error_of(storage::upsert_team_usage(*db, TeamUsageRow{"r9", "w1", 0, 0, 0, 0, 0, {}, {}, {}, 1}))
                    .starts_with("Database error: Upsert team usage failed: FOREIGN KEY"));
    // The unsigned fields cannot carry a negative count, so it is planted by SQL. The read has to
    // give 0, not wrap -1 to a huge number.
    exec("UPDATE team_usage_ledger SET input_tokens = -1 WHERE session_id = 'a0'");
    EXPECT_EQ(value_of(storage::list_team_usage(*db, "r1"))[0].input_tokens, 0u);
}

TEST_F(TeamMetrics, FirstLevelMetricsOfARunWithoutTurns) {
    auto p1 = value_of(storage::team_p1_metrics(*db, "r1", 101000));
    EXPECT_EQ(p1.total_turns, 0u);
    EXPECT_EQ(p1.known_tokens, 0u);
    // Null because the divisor, known tokens, is 0. The lock wait share below divides by 100000 ms
    // of wall clock instead, so it is a real 0.0.
    EXPECT_EQ(p1.rework_percent, std::nullopt);
    EXPECT_EQ(p1.wall_clock_ms, 100000u);
    EXPECT_EQ(p1.lock_wait_percent, 0.0);
    // Comparing the text fixes the key order as well as the values, and shows that a missing
    // percentage is written as null, not left out.
    EXPECT_EQ(dump_json(storage::team_p1_metrics_json(p1)),
              R"({"runId":"r1","totalTurns":0,"attributedTurns":0,"unknownIdentityTurns":0,"unknownUsageTurns":0,)"
              R"("knownTokens":0,"providerReportedTokens":0,"reworkTokens":0,"reworkPercent":null,"lockWaitMs":0,)"
              R"("wallClockMs":100000,"lockWaitPercent":0.0,"lockAcquisitions":0,"lockTimeouts":0,)"
              R"("verificationRuns":0,"verificationCacheHits":0,"duplicateVerificationsPrevented":0})");
    // A time before the run's creation.
    auto early = value_of(storage::team_p1_metrics(*db, "r1", 500));
    // 500 - 1000 would be negative, so the duration stops at 0. With nothing to divide by, the
    // lock wait share becomes null.
    EXPECT_EQ(early.wall_clock_ms, 0u);
    EXPECT_EQ(early.lock_wait_percent, std::nullopt);
    // An unknown run is an error, not a set of zeros. The two reads word it differently, so a
    // failure shows which one was called.
    EXPECT_EQ(error_of(storage::team_p1_metrics(*db, "r9", 1)),
              "Database error: Read Team metric epoch failed: Query returned no rows");
    EXPECT_EQ(error_of(storage::team_p2_metrics(*db, "r9", 1)),
              "Database error: Read Team P2 epoch failed: Query returned no rows");
}

TEST_F(TeamMetrics, FirstLevelMetricsCountAttributionUsageAndRework) {
    // Reasoning tokens count on top of output: 100 + 50 + 50 = 200. With the 20 + 10 of t2 this
    // gives the 230 known tokens expected below.
    closed_turn("t1", "completed", "input_tokens = 100, output_tokens = 50, reasoning_tokens = 50");
    closed_turn("t2", "completed", "input_tokens = 20, output_tokens = 10, rework = 1, model = 'unknown'");
    // Has no token figures and is interrupted, so its usage counts as unknown. The failed t4 and
    // the active t5 have none either but are not counted.
    closed_turn("t3", "interrupted", "effort = ''");
    closed_turn("t4", "dispatch_failed", "");
    closed_turn("t5", "active", "");
    // Its 7 tokens go into the provider figure alone and stay out of the 230. Having that figure,
    // the turn does not count as unknown usage.
    closed_turn("t6", "completed", "provider_reported_tokens = 7, provider_turn_id = 'child'");
    // A granted lock counts as an acquisition and a refused one as a timeout, but both waits add
    // up: 40 + 1000 = 1040 ms.
    expect_ok(storage::record_team_lock_wait(*db, "r1", 40, true, 2000));
    expect_ok(storage::record_team_lock_wait(*db, "r1", 1000, false, 1500));
    expect_ok(storage::record_team_verification_metric(*db, "r1", "cache_hit", 2500));
    exec("UPDATE team_runs SET completed_at = 105000");

    auto p1 = value_of(storage::team_p1_metrics(*db, "r1", 999999));
    EXPECT_EQ(p1.total_turns, 6u);
    EXPECT_EQ(p1.attributed_turns, 4u) << "t2 has an unknown model, t3 an empty effort";
    // Two turns lack attribution but just one counts as unknown identity, so the two figures need
    // not add up to the total: 4 + 1 against 6.
    EXPECT_EQ(p1.unknown_identity_turns, 1u);
    EXPECT_EQ(p1.unknown_usage_turns, 1u) << "only the interrupted t3";
    EXPECT_EQ(p1.known_tokens, 230u);
    EXPECT_EQ(p1.provider_reported_tokens, 7u);
    EXPECT_EQ(p1.rework_tokens, 30u);
    // The 30 tokens of t2 out of 230, about 13.04 percent.
    EXPECT_DOUBLE_EQ(*p1.rework_percent, 3000.0 / 230.0);
    EXPECT_EQ(p1.lock_wait_ms, 1040u);
    EXPECT_EQ(p1.lock_acquisitions, 1u);
    EXPECT_EQ(p1.lock_timeouts, 1u);
    EXPECT_EQ(p1.wall_clock_ms, 104000u) << "a completed run stops at its completion";
    // 1040 ms out of 104000 ms, which is 1 percent. The divisor is 105000 - 1000; the much later
    // time passed to the read plays no part.
    EXPECT_DOUBLE_EQ(*p1.lock_wait_percent, 1040.0 * 100.0 / 104000.0);
    EXPECT_EQ(p1.verification_cache_hits, 1u);
    // The three records carried the times 2000, 1500 and 2500, and the newest is kept.
    EXPECT_EQ(value("SELECT updated_at FROM team_runtime_metrics"), "2500");

    EXPECT_EQ(error_of(storage::record_team_lock_wait(*db, "r1", kTooBig, true, 1)),
              "Database error: Team lock wait exceeds SQLite INTEGER");

    // Tasks serve as the criteria: one done task out of two gives 1 accepted of 2.
    exec(
        "INSERT INTO team_tasks (id, run_id, label, title, status, created_at, updated_at) VALUES ('r1:a', 'r1', "
        "'a', 'A', 'done', 1, 1), ('r1:b', 'r1', 'b', 'B', 'in_progress', 1, 1)");
    auto p2 = value_of(storage::team_p2_metrics(*db, "r1", 999999));
    EXPECT_EQ(p2.accepted_criteria, 1u);
    EXPECT_EQ(p2.total_criteria, 2u);
    EXPECT_EQ(p2.elapsed_ms, 104000u);
    EXPECT_EQ(p2.model_turns, 5u) << "a failed dispatch is no model turn";
    EXPECT_EQ(p2.known_tokens, 230u);
    EXPECT_EQ(p2.unknown_usage_turns, 1u);
    // No balance has been observed for this run, so the spending is unknown, which is not the same
    // as 0.
    EXPECT_EQ(p2.credits_spent, std::nullopt);
    EXPECT_EQ(dump_json(storage::team_p2_metrics_json(p2)),
              R"({"runId":"r1","acceptedCriteria":1,"totalCriteria":2,"elapsedMs":104000,"modelTurns":5,)"
              R"("knownTokens":230,"unknownUsageTurns":1,"creditsSpent":null,"quotaPercentSpent":null})");
}

TEST_F(TeamMetrics, VerificationMetricNamesAreExact) {
    // Each name is one slip away from a valid one: a capital letter, a hyphen for the underscore,
    // a trailing space. They must be refused, not trimmed or folded.
    for (auto const* name : {"Run", "cache-hit", "duplicate_prevented "})
        EXPECT_EQ(error_of(storage::record_team_verification_metric(*db, "r1", name, 1)),
                  std::string("Database error: Unknown Team verification metric ") + name);
    expect_ok(storage::record_team_verification_metric(*db, "r1", "run", 10));
    expect_ok(storage::record_team_verification_metric(*db, "r1", "duplicate_prevented", 5));
    expect_ok(storage::record_team_lock_wait(*db, "r1", 7, true, 3));
    // Lock and verification counters share one row per run. The calls came with times 10, 5 and 3,
    // so updated_at stays at 10 and later calls with older times do not pull it back.
    EXPECT_EQ(value("SELECT lock_wait_ms, lock_acquisitions, lock_timeouts, verification_runs, "
                    "verification_cache_hits, duplicate_verifications_prevented, updated_at FROM team_runtime_metrics"),
              "7|1|0|1|0|1|10");
}

TEST_F(TeamMetrics, EconomicObservationsKeepTheirValidity) {
    // Passes no fingerprint and an unknown shape, so the cases differ in the two balances and the
    // time alone.
    auto observe = [&](std::optional<double> credit, std::optional<double> quota, std::int64_t now) {
        return storage::observe_team_economic_state(*db, "r1", std::nullopt, WorkloadShape::Unknown, credit, quota,
                                                    now);
    };
    auto p2 = [&] { return value_of(storage::team_p2_metrics(*db, "r1", 5000)); };
    EXPECT_EQ(error_of(observe(-1.0, std::nullopt, 1)),
              "Database error: Team credit balance must be finite and non-negative");
    // NaN needs a check of its own, since a plain comparison with 0 is false for it.
    EXPECT_EQ(error_of(observe(std::nan(""), std::nullopt, 1)),
              "Database error: Team credit balance must be finite and non-negative");
    EXPECT_EQ(error_of(observe(std::nullopt, 100.5, 1)),
              "Database error: Team quota utilization must be finite and within 0..=100");
    EXPECT_EQ(count("SELECT 1 FROM team_economic_state"), 0u);

    // An observation without figures still creates the row. Both measurements start out valid, and
    // the first balance stays open until one is given.
    expect_ok(observe(std::nullopt, std::nullopt, 1100));
    EXPECT_EQ(value("SELECT credit_measurement_valid, quota_measurement_valid, first_credit_balance FROM "
                    "team_economic_state"),
              "1|1|NULL");
    // These become the starting values. Seen before the first turn at 1300, they cover the whole
    // spending of the run.
    expect_ok(observe(100.0, 10.0, 1200));  // before any model turn
    closed_turn("t1", "completed", "started_at = 1300");
    expect_ok(observe(90.0, 30.0, 1400));
    // Credits count down and quota counts up: 100 - 90 = 10 spent, and 30 - 10 = 20 percent used.
    EXPECT_EQ(p2().credits_spent, 10.0);
    EXPECT_EQ(p2().quota_percent_spent, 20.0);
    expect_ok(observe(95.0, 5.0, 1500));  // a top-up and a quota window that reset
    // The plain difference, 100 - 95 = 5, would look believable. The rise from 90 to 95 shows that
    // it no longer measures spending, so validity has to be stored apart from the balances.
    EXPECT_EQ(p2().credits_spent, std::nullopt);
    EXPECT_EQ(p2().quota_percent_spent, std::nullopt);
    // The balance falls again and 100 - 80 would give 20, yet the measurement stays invalid. The
    // time 1000 is older than the stored 1500, so the balance is taken over but updated_at stays.
    expect_ok(observe(80.0, 50.0, 1000));
    EXPECT_EQ(p2().credits_spent, std::nullopt) << "spoiled for good";
    EXPECT_EQ(value("SELECT first_credit_balance, latest_credit_balance, updated_at FROM team_economic_state"),
              "100|80|1500");

    // A run whose first balance is seen after a model turn started.
    add_run("r2", "lead2", "running", 1000);
    // u1 failed to dispatch at 1000 and u2 ran from 1100. The observations at 1050 and 1200 fall
    // on either side of u2.
    exec(
        "INSERT INTO team_turn_ledger (id, run_id, session_id, member_role, task_id, turn_kind, model, effort, mode, "
        "status, started_at) VALUES ('u1', 'r2', 's', 'lead', 'x', 'k', 'm', 'e', 'o', 'dispatch_failed', 1000), "
        "('u2', 'r2', 's2', 'lead', 'x', 'k', 'm', 'e', 'o', 'completed', 1100)");
    // u2 is already in the ledger but starts after 1050, so the credit balance still counts as
    // seen in time.
    expect_ok(
        storage::observe_team_economic_state(*db, "r2", "sha256:w", WorkloadShape::Serial, 50.0, std::nullopt, 1050));
    EXPECT_EQ(value("SELECT credit_measurement_valid FROM team_economic_state WHERE run_id = 'r2'"), "1")
        << "a failed dispatch does not count as a started model turn";
    // The first quota figure comes after u2 started, so the quota alone becomes invalid. The null
    // fingerprint and the unknown shape must not erase the stored ones.
    expect_ok(storage::observe_team_economic_state(*db, "r2", std::nullopt, WorkloadShape::Unknown, std::nullopt, 20.0,
                                                   1200));
    EXPECT_EQ(value("SELECT workload_fingerprint, workload_shape, credit_measurement_valid, quota_measurement_valid "
                    "FROM team_economic_state WHERE run_id = 'r2'"),
              "'sha256:w'|'serial'|1|0");
}

TEST_F(TeamMetrics, EconomicDenominatorsFromStoredState) {
    struct Case {
        std::string set;
        std::optional<double> credits;
        std::optional<double> quota;
    };
    // The first case gives 10 - 7.5 = 2.5 and 35 - 20 = 15. In the second both figures moved the
    // wrong way while the flags stay at their defaults, so the read itself must reject them. The
    // third has the good figures of the first, but its cleared flags hide them.
    Case const cases[] = {
        {"first_credit_balance = 10.0, latest_credit_balance = 7.5, first_quota_used_percent = 20.0, "
         "latest_quota_used_percent = 35.0",
         2.5, 15.0},
        {"first_credit_balance = 10.0, latest_credit_balance = 12.0, first_quota_used_percent = 20.0, "
         "latest_quota_used_percent = 10.0",
         std::nullopt, std::nullopt},
        {"first_credit_balance = 10.0, latest_credit_balance = 7.5, credit_measurement_valid = 0, "
         "first_quota_used_percent = 20.0, latest_quota_used_percent = 35.0, quota_measurement_valid = 0",
         std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.set);
        // A new row per case puts the columns a case does not set back to their defaults.
        exec("DELETE FROM team_economic_state; INSERT INTO team_economic_state (run_id, updated_at) VALUES ('r1', 1)");
        exec("UPDATE team_economic_state SET " + c.set);
        auto p2 = value_of(storage::team_p2_metrics(*db, "r1", 2000));
        EXPECT_EQ(p2.credits_spent, c.credits);
        EXPECT_EQ(p2.quota_percent_spent, c.quota);
    }
}

TEST_F(TeamMetrics, BenchmarkSamplesValidatedAndNeverReplacedByOlderOnes) {
    struct Case {
        std::string name;
        std::function<void(EconomicBenchmarkSample&)> change;
        std::string error;
    };
    std::string const invalid = "Invalid Team economic benchmark sample";
    // Each entry spoils one field of a valid sample. The range errors have their own texts, so
    // those values must not fall under the general message.
    Case const cases[] = {
        {"multiplier 2", [](auto& s) { s.multiplier = 2; }, invalid},
        {"blank cohort", [](auto& s) { s.cohort_id = " \t"; }, invalid},
        {"blank diff fingerprint", [](auto& s) { s.committed_diff_fingerprint = ""; }, invalid},
        {"unknown shape", [](auto& s) { s.workload_shape = WorkloadShape::Unknown; }, invalid},
        {"more accepted than total", [](auto& s) { s.accepted_criteria = 6; }, invalid},
        {"no elapsed time", [](auto& s) { s.elapsed_ms = 0; }, invalid},
        {"no model turns", [](auto& s) { s.model_turns = 0; }, invalid},
        {"negative credits", [](auto& s) { s.credits_spent = -1.0; }, invalid},
        {"infinite credits", [](auto& s) { s.credits_spent = std::numeric_limits<double>::infinity(); }, invalid},
        {"huge elapsed time", [](auto& s) { s.elapsed_ms = kTooBig; },
         "Team benchmark elapsed time exceeds SQLite range"},
        {"huge cache hits", [](auto& s) { s.verification_cache_hits = kTooBig; },
         "Team benchmark verification cache hits exceeds SQLite range"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sample each time keeps one case's change out of the next.
        auto s = sample();
        c.change(s);
        EXPECT_EQ(error_of(storage::upsert_team_economic_benchmark(*db, s)), "Database error: " + c.error);
    }
    EXPECT_EQ(count("SELECT 1 FROM team_economic_benchmarks"), 0u);

    // Zero credits is a valid figure, unlike the negative one refused above, and must come back as
    // 0.0, not as null.
    auto free = sample(1, 1000);
    free.credits_spent = 0.0;
    expect_ok(storage::upsert_team_economic_benchmark(*db, free));
    expect_ok(storage::upsert_team_economic_benchmark(*db, sample(5, 1000)));
    // Same key as the stored sample but created at 900, before 1000. The call reports success and
    // changes nothing.
    auto older = sample(1, 900);
    older.model_turns = 99;
    expect_ok(storage::upsert_team_economic_benchmark(*db, older));
    // With equal creation times the later write wins, and the id is replaced along with the
    // figures.
    auto same_time = sample(5, 1000);
    same_time.id = "b-5-again";
    same_time.known_tokens = 777;
    expect_ok(storage::upsert_team_economic_benchmark(*db, same_time));
    // The oldest sample of all, but no row with multiplier 3 exists yet, so it is inserted.
    expect_ok(storage::upsert_team_economic_benchmark(*db, sample(3, 800)));

    auto samples = value_of(storage::list_team_economic_benchmarks(*db, "sha256:abc"));
    ASSERT_EQ(samples.size(), 3u);
    // The sample created at 800 comes first and the two from 1000 follow, so the list is not
    // sorted by multiplier.
    EXPECT_EQ(samples[0].multiplier, 3u);
    EXPECT_EQ(samples[1], free) << "an older sample never replaces a stored one";
    EXPECT_EQ(samples[2].id, "b-5-again");
    EXPECT_EQ(samples[2].known_tokens, 777u);
    EXPECT_TRUE(value_of(storage::list_team_economic_benchmarks(*db, "sha256:other")).empty());

    // A sample id that already names another key violates the primary key.
    auto clash = sample(3, 2000);
    // The new cohort makes this a different key, so the upsert finds no row to update and runs
    // into the id held by the multiplier 5 sample.
    clash.id = "b-5-again";
    clash.cohort_id = "c2";
    EXPECT_TRUE(error_of(storage::upsert_team_economic_benchmark(*db, clash))
                    .starts_with("Database error: Upsert Team benchmark failed: UNIQUE constraint failed"));

    exec(
        "PRAGMA ignore_check_constraints = ON; UPDATE team_economic_benchmarks SET workload_shape = 'weird', "
        "unknown_usage_turns = -3; PRAGMA ignore_check_constraints = OFF");
    // Odd stored values do not fail the list: an unknown shape name reads as Unknown, and -3 reads
    // as 0.
    for (auto const& s : value_of(storage::list_team_economic_benchmarks(*db, "sha256:abc"))) {
        EXPECT_EQ(s.workload_shape, WorkloadShape::Unknown);
        EXPECT_EQ(s.unknown_usage_turns, 0u);
    }
}

}  // namespace
}  // namespace ravel::test
