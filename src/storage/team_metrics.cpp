/*
 * Stores and computes a run's figures in SQLite: token usage, lock waits, metrics summed from
 * ledger rows, account measurements and benchmark samples. The writers refuse out-of-range input
 * before they take the database lock, then merge in a single upsert, so the statement's conflict
 * clause decides what a repeated report does. The two metric readers take the lock once, read the
 * run's time span first and fill their row from several queries under that guard. Columns are read
 * by position, so a column list and its reader must change together. An empty optional figure
 * means "not known" and is kept apart from zero.
 */
#include "storage/team_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

namespace {

// A COUNT or plain counter column: a negative value reads as 0.
sqlite::Result<std::uint64_t> read_count(sqlite::Statement const& s, int col) { return read_u64_or_zero(s, col); }

// A SUM column: NULL (no rows) or a value not above 0 reads as 0.
sqlite::Result<std::uint64_t> read_sum(sqlite::Statement const& s, int col) {
    // SQL's SUM over no rows gives NULL where COUNT gives 0, so sums need this optional read while
    // counts go through read_count.
    auto value = TRY(read_optional_i64(s, col));
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// The run's age at now, or its duration once completed: (wall, end > created).
struct RunSpan {
    std::uint64_t wall_ms = 0;
    // Agrees with wall_ms > 0 in both branches of read_span, including the saturated one.
    bool positive = false;
};

// Shared by both metric readers, which pass the connection of the guard they already hold. Both
// timestamps come from one row, so start and end belong to the same state of the run.
sqlite::Result<RunSpan> read_span(sqlite::Connection& conn, std::string_view run_id, std::int64_t now) {
    using Epoch = std::pair<std::int64_t, std::optional<std::int64_t>>;
    auto epoch = TRY(team_sql::query_one<Epoch>(
        conn, "SELECT created_at, completed_at FROM team_runs WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<Epoch> {
            auto const created_at = TRY(read_i64(s, 0));
            auto const completed_at = TRY(read_optional_i64(s, 1));
            return Epoch{created_at, completed_at};
        },
        run_id));
    // A completed run stops ageing: created at 1000 and completed at 4000, it spans 3000 even when
    // now is 9000. Without a completion time the same run would span 8000.
    std::int64_t const end = epoch.second.value_or(now);
    std::int64_t wall = 0;
    // The builtin returns true when the difference does not fit a signed 64-bit value, and wall
    // then holds a wrapped number. With end above the start the true span is too large, so it
    // saturates at the maximum; otherwise it is far below zero and becomes 0.
    if (__builtin_sub_overflow(end, epoch.first, &wall))
        wall = end > epoch.first ? std::numeric_limits<std::int64_t>::max() : 0;
    // A clock behind the creation time gives no span: created at 5000 with now at 4000 yields
    // -1000, reported as 0 and not positive. Clamping before the cast keeps a negative value from
    // turning into a huge unsigned one.
    return RunSpan{wall > 0 ? static_cast<std::uint64_t>(wall) : 0, end > epoch.first};
}

// The usage figures both metric records read from the turn ledger.
constexpr std::string_view kKnownTokens =
    "SUM(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) + COALESCE(reasoning_tokens, 0))";
// Counts turns without any usage figure. One present column, even holding 0, takes a turn out of
// the count, and so do the statuses 'active' and 'dispatch_failed'. A turn with input_tokens NULL
// but provider_reported_tokens 500 is therefore not unknown, although it adds nothing to the known
// token sum.
constexpr std::string_view kUnknownUsage =
    "SUM(CASE WHEN status NOT IN ('active', 'dispatch_failed') AND input_tokens IS NULL AND output_tokens IS NULL "
    "AND reasoning_tokens IS NULL AND provider_reported_tokens IS NULL THEN 1 ELSE 0 END)";

// The caller decides through defined whether the ratio exists and must pass false when whole is 0,
// since the division is not checked here. For example 25 of 200 gives 12.5. The result is not
// capped at 100.
std::optional<double> percent(std::uint64_t part, std::uint64_t whole, bool defined) {
    if (!defined) return std::nullopt;
    // Converting to double before multiplying keeps a large part from wrapping around in 64-bit
    // integer arithmetic.
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Row reader for list_team_economic_benchmarks; indexes 0 to 16 follow that SELECT's column order.
// The first column that fails to read ends the function with its error, so no half-filled sample
// is returned. The multiplier is capped at UINT32_MAX before it is narrowed, so an oversized value
// cannot wrap into a small, plausible one.
sqlite::Result<EconomicBenchmarkSample> read_sample(sqlite::Statement const& s) {
    EconomicBenchmarkSample sample;
    sample.id = TRY(read_text(s, 0));
    sample.cohort_id = TRY(read_text(s, 1));
    sample.workload_fingerprint = TRY(read_text(s, 2));
    sample.committed_diff_fingerprint = TRY(read_text(s, 3));
    // The table admits only 1, 3 and 5.
    sample.multiplier = static_cast<std::uint32_t>(std::min<std::uint64_t>(TRY(read_count(s, 4)), UINT32_MAX));
    // Reverses workload_shape_name. Text other than the two known names becomes Unknown instead of
    // an error, so one odd row does not fail the whole listing.
    auto const shape = TRY(read_text(s, 5));
    sample.workload_shape = shape == "parallel" ? WorkloadShape::Parallel
                            : shape == "serial" ? WorkloadShape::Serial
                                                : WorkloadShape::Unknown;
    sample.accepted_criteria = TRY(read_count(s, 6));
    sample.total_criteria = TRY(read_count(s, 7));
    sample.elapsed_ms = TRY(read_count(s, 8));
    sample.model_turns = TRY(read_count(s, 9));
    sample.known_tokens = TRY(read_count(s, 10));
    sample.unknown_usage_turns = TRY(read_count(s, 11));
    sample.duplicate_full_suites = TRY(read_count(s, 12));
    sample.verification_runs = TRY(read_count(s, 13));
    sample.verification_cache_hits = TRY(read_count(s, 14));
    // NULL stays an empty optional, so a sample without a credit figure differs from one that
    // spent 0 credits.
    sample.credits_spent = TRY(read_optional_f64(s, 15));
    sample.created_at = TRY(read_i64(s, 16));
    return sample;
}

// Gate for upsert_team_economic_benchmark. Elapsed time, turns, tokens and total criteria must be
// above zero, while accepted criteria may be 0 but not exceed the total: 0 of 5 passes, 7 of 5
// does not. Trimming serves only the blank test, and the strings are stored as given. Credits may
// be absent; the finite test is what stops positive infinity, which would pass the >= 0
// comparison.
bool valid_sample(EconomicBenchmarkSample const& s) {
    return (s.multiplier == 1 || s.multiplier == 3 || s.multiplier == 5) && !trim(s.cohort_id).empty() &&
           !trim(s.workload_fingerprint).empty() && !trim(s.committed_diff_fingerprint).empty() &&
           s.workload_shape != WorkloadShape::Unknown && s.total_criteria > 0 &&
           s.accepted_criteria <= s.total_criteria && s.elapsed_ms > 0 && s.model_turns > 0 && s.known_tokens > 0 &&
           (!s.credits_spent || (std::isfinite(*s.credits_spent) && *s.credits_spent >= 0.0));
}

}  // namespace

// These names are stored data as well as labels: read_sample compares against "serial" and
// "parallel", and the upsert in observe_team_economic_state tests for 'unknown'. Renaming one
// means changing those places and the rows already stored.
std::string_view workload_shape_name(WorkloadShape shape) {
    switch (shape) {
        case WorkloadShape::Serial:
            return "serial";
        case WorkloadShape::Parallel:
            return "parallel";
        // Leaves the switch instead of returning, so Unknown and a value outside the enumerators
        // share the final return.
        case WorkloadShape::Unknown:
            break;
    }
    return "unknown";
}

// Expects cumulative totals, not increments. Because counters merge by maximum, sending the same
// report twice changes nothing, and a late report with smaller totals cannot lower the stored
// ones.
Result<void> upsert_team_usage(Database& db, TeamUsageRow const& row) {
    // SQLite integers are signed 64-bit, so a counter above 2^63 - 1 has no integer form there.
    // Pairing each value with its name lets the refusal say which counter was too large; the first
    // one in list order is reported.
    for (auto [name, value] :
         {std::pair{"input_tokens", row.input_tokens}, std::pair{"output_tokens", row.output_tokens},
          std::pair{"reasoning_tokens", row.reasoning_tokens},
          std::pair{"cached_input_tokens", row.cached_input_tokens}, std::pair{"observed_turns", row.observed_turns}})
        if (!team_sql::fits(value))
            return std::unexpected(team_sql::refusal(fmt::format("Team usage {} exceeds SQLite INTEGER", name)));
    auto guard = TRY(db.lock());
    // With 500 input tokens stored, a report of 300 leaves 500 and a report of 800 makes it 800.
    // Each counter is merged on its own, so the row can combine figures from different reports.
    // COALESCE keeps the stored model, effort or fast mode when the report has none, and
    // updated_at never moves backwards.
    return worded_done(
        exec_statement(guard.conn(),
                       "INSERT INTO team_usage_ledger (run_id, session_id, input_tokens, output_tokens, "
                       "reasoning_tokens, cached_input_tokens, observed_turns, model, effort, fast_mode, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(run_id, session_id) DO "
                       "UPDATE SET input_tokens = MAX(team_usage_ledger.input_tokens, excluded.input_tokens), "
                       "output_tokens = MAX(team_usage_ledger.output_tokens, excluded.output_tokens), "
                       "reasoning_tokens = MAX(team_usage_ledger.reasoning_tokens, excluded.reasoning_tokens), "
                       "cached_input_tokens = MAX(team_usage_ledger.cached_input_tokens, "
                       "excluded.cached_input_tokens), observed_turns = MAX(team_usage_ledger.observed_turns, "
                       "excluded.observed_turns), model = COALESCE(excluded.model, team_usage_ledger.model), effort = "
                       "COALESCE(excluded.effort, team_usage_ledger.effort), fast_mode = COALESCE(excluded.fast_mode, "
                       "team_usage_ledger.fast_mode), updated_at = MAX(team_usage_ledger.updated_at, "
                       "excluded.updated_at)",
                       row.run_id, row.session_id, team_sql::sql(row.input_tokens), team_sql::sql(row.output_tokens),
                       team_sql::sql(row.reasoning_tokens), team_sql::sql(row.cached_input_tokens),
                       team_sql::sql(row.observed_turns), row.model, row.effort, row.fast_mode, row.updated_at),
        "Upsert team usage failed");
}

// The reader's indexes 0 to 10 follow the SELECT list. The guard lives until the function returns,
// so the lock is held while the rows are read.
Result<std::vector<TeamUsageRow>> list_team_usage(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamUsageRow>(
        guard.conn(),
        "SELECT run_id, session_id, input_tokens, output_tokens, reasoning_tokens, cached_input_tokens, "
        "observed_turns, model, effort, fast_mode, updated_at FROM team_usage_ledger WHERE run_id = ?1 ORDER BY "
        "session_id ASC",
        [](sqlite::Statement const& s) -> sqlite::Result<TeamUsageRow> {
            TeamUsageRow row;
            row.run_id = TRY(read_text(s, 0));
            row.session_id = TRY(read_text(s, 1));
            row.input_tokens = TRY(read_count(s, 2));
            row.output_tokens = TRY(read_count(s, 3));
            row.reasoning_tokens = TRY(read_count(s, 4));
            row.cached_input_tokens = TRY(read_count(s, 5));
            row.observed_turns = TRY(read_count(s, 6));
            row.model = TRY(read_optional_text(s, 7));
            row.effort = TRY(read_optional_text(s, 8));
            // NULL leaves fast_mode empty, meaning it was not reported; 0 reads as false and any
            // other number as true.
            if (auto fast = TRY(read_optional_i64(s, 9))) row.fast_mode = *fast != 0;
            row.updated_at = TRY(read_i64(s, 10));
            return row;
        },
        "Prepare Team usage failed", "Query Team usage failed", "Team usage row failed", run_id);
}

// Adds to the run's totals, unlike upsert_team_usage, so it must be called once per attempt: a
// repeated call counts twice. A 40 ms wait that got the lock and a 60 ms wait that did not leave
// lock_wait_ms at 100, with one acquisition and one timeout.
Result<void> record_team_lock_wait(Database& db, std::string_view run_id, std::uint64_t wait_ms, bool acquired,
                                   std::int64_t now) {
    if (!team_sql::fits(wait_ms)) return std::unexpected(team_sql::refusal("Team lock wait exceeds SQLite INTEGER"));
    auto guard = TRY(db.lock());
    // The first attempt creates the run's row with its verification counters at 0. The conflict
    // clause does not name those counters, so later lock waits leave them as they are.
    return worded_done(
        exec_statement(guard.conn(),
                       "INSERT INTO team_runtime_metrics (run_id, lock_wait_ms, lock_acquisitions, lock_timeouts, "
                       "verification_runs, verification_cache_hits, duplicate_verifications_prevented, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, 0, 0, 0, ?5) ON CONFLICT(run_id) DO UPDATE SET lock_wait_ms = "
                       "team_runtime_metrics.lock_wait_ms + excluded.lock_wait_ms, lock_acquisitions = "
                       "team_runtime_metrics.lock_acquisitions + excluded.lock_acquisitions, lock_timeouts = "
                       "team_runtime_metrics.lock_timeouts + excluded.lock_timeouts, updated_at = "
                       "MAX(team_runtime_metrics.updated_at, excluded.updated_at)",
                       run_id, team_sql::sql(wait_ms), std::int64_t{acquired ? 1 : 0}, std::int64_t{acquired ? 0 : 1},
                       now),
        "Record Team lock wait failed");
}

// Runs three reads under one guard: the time span, sums over the turn ledger, then the runtime
// counters. The percentages come last because they need figures from more than one of these reads.
// A failure in one read ends the call with that step's message, and no partial row is returned.
Result<TeamP1MetricsRow> team_p1_metrics(Database& db, std::string_view run_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto const span = TRY(worded(read_span(conn, run_id, now), "Read Team metric epoch failed"));
    TeamP1MetricsRow row;
    row.run_id = std::string(run_id);
    // An aggregate without GROUP BY gives exactly one row even for a run with no turns, hence
    // query_one. The reader writes straight into row through its capture, and the bool it returns
    // carries no information.
    TRY_VOID(worded(
        team_sql::query_one<bool>(
            conn,
            fmt::format(
                "SELECT COUNT(*), SUM(CASE WHEN run_id <> '' AND session_id <> '' AND provider_turn_id <> '' AND "
                "member_role <> '' AND task_id <> '' AND model <> '' AND effort <> '' AND mode <> '' AND "
                "provider_turn_id <> 'unknown' AND member_role <> 'unknown' AND task_id <> 'unknown' AND model <> "
                "'unknown' AND effort <> 'unknown' AND mode <> 'unknown' THEN 1 ELSE 0 END), SUM(CASE WHEN "
                "provider_turn_id = 'unknown' OR member_role = 'unknown' OR task_id = 'unknown' OR model = 'unknown' "
                "OR effort = 'unknown' OR mode = 'unknown' THEN 1 ELSE 0 END), {}, {}, "
                "SUM(COALESCE(provider_reported_tokens, 0)), SUM(CASE WHEN rework = 1 THEN COALESCE(input_tokens, 0) "
                "+ COALESCE(output_tokens, 0) + COALESCE(reasoning_tokens, 0) ELSE 0 END) FROM team_turn_ledger WHERE "
                "run_id = ?1",
                kUnknownUsage, kKnownTokens),
            [&row](sqlite::Statement const& s) -> sqlite::Result<bool> {
                // The indexes follow the SELECT with the two shared fragments filled in: unknown
                // usage at 3, known tokens at 4. The query in team_p2_metrics places them the
                // other way round.
                row.total_turns = TRY(read_count(s, 0));
                // Attributed and unknown-identity turns need not add up to the total. A turn whose
                // model is empty, with no field equal to 'unknown', falls in neither group: of 10
                // turns, 7 may be attributed and 2 unknown, with 1 in neither.
                row.attributed_turns = TRY(read_sum(s, 1));
                row.unknown_identity_turns = TRY(read_sum(s, 2));
                row.unknown_usage_turns = TRY(read_sum(s, 3));
                row.known_tokens = TRY(read_sum(s, 4));
                // Kept apart from known_tokens, which sums input, output and reasoning tokens; the
                // two figures are never added together here.
                row.provider_reported_tokens = TRY(read_sum(s, 5));
                // Uses the same three token columns as known_tokens, limited to turns with rework
                // = 1, so it is a part of that sum and the two can be divided.
                row.rework_tokens = TRY(read_sum(s, 6));
                return true;
            },
            run_id),
        "Read Team turn metrics failed"));
    // The row may not exist, for instance when no lock attempt has been recorded for the run,
    // hence query_optional. The counters then keep their initial 0 and the call still succeeds.
    TRY_VOID(worded(query_optional<bool>(
                        conn,
                        "SELECT lock_wait_ms, lock_acquisitions, lock_timeouts, verification_runs, "
                        "verification_cache_hits, duplicate_verifications_prevented FROM "
                        "team_runtime_metrics WHERE run_id = ?1",
                        [&row](sqlite::Statement const& s) -> sqlite::Result<bool> {
                            row.lock_wait_ms = TRY(read_count(s, 0));
                            row.lock_acquisitions = TRY(read_count(s, 1));
                            row.lock_timeouts = TRY(read_count(s, 2));
                            row.verification_runs = TRY(read_count(s, 3));
                            row.verification_cache_hits = TRY(read_count(s, 4));
                            row.duplicate_verifications_prevented = TRY(read_count(s, 5));
                            return true;
                        },
                        run_id),
                    "Read Team runtime metrics failed"));
    row.wall_clock_ms = span.wall_ms;
    // Rework of 300 tokens out of 1200 known gives 25.0. With no known tokens the percentage stays
    // empty, not 0.
    row.rework_percent = percent(row.rework_tokens, row.known_tokens, row.known_tokens > 0);
    // Waits are summed over attempts, so overlapping ones can pass 100: three waits of 4000 ms in
    // a run of 10000 ms give 120.0. A run without a positive span has no percentage.
    row.lock_wait_percent = percent(row.lock_wait_ms, span.wall_ms, span.positive && span.wall_ms > 0);
    return row;
}

// Follows the same pattern as team_p1_metrics: one guard, the span first, then one query for each
// source table. Only the economic state row may be missing; the task and turn queries are
// aggregates and give a row in any case.
Result<TeamP2MetricsRow> team_p2_metrics(Database& db, std::string_view run_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto const span = TRY(worded(read_span(conn, run_id, now), "Read Team P2 epoch failed"));
    TeamP2MetricsRow row;
    row.run_id = std::string(run_id);
    row.elapsed_ms = span.wall_ms;
    // Each task of the run counts as one criterion, and status 'done' marks it accepted. A run
    // without tasks reports 0 of 0.
    TRY_VOID(worded(team_sql::query_one<bool>(
                        conn,
                        "SELECT COUNT(*), SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 END) FROM team_tasks WHERE "
                        "run_id = ?1",
                        [&row](sqlite::Statement const& s) -> sqlite::Result<bool> {
                            row.total_criteria = TRY(read_count(s, 0));
                            row.accepted_criteria = TRY(read_sum(s, 1));
                            return true;
                        },
                        run_id),
                    "Read Team acceptance metrics failed"));
    TRY_VOID(worded(team_sql::query_one<bool>(
                        conn,
                        fmt::format("SELECT SUM(CASE WHEN status <> 'dispatch_failed' THEN 1 ELSE 0 END), {}, {} "
                                    "FROM team_turn_ledger WHERE run_id = ?1",
                                    kKnownTokens, kUnknownUsage),
                        [&row](sqlite::Statement const& s) -> sqlite::Result<bool> {
                            // Leaves out turns whose dispatch failed, whereas total_turns in
                            // team_p1_metrics counts them: 10 ledger rows with 2 failed dispatches
                            // give 8 here and 10 there.
                            row.model_turns = TRY(read_sum(s, 0));
                            row.known_tokens = TRY(read_sum(s, 1));
                            row.unknown_usage_turns = TRY(read_sum(s, 2));
                            return true;
                        },
                        run_id),
                    "Read Team P2 usage failed"));
    // A run without an observation has no row here, and both spent figures then stay empty. They
    // also stay empty when the validity flag is off or either end of the measurement is missing.
    TRY_VOID(worded(
        query_optional<bool>(
            conn,
            "SELECT first_credit_balance, latest_credit_balance, credit_measurement_valid, first_quota_used_percent, "
            "latest_quota_used_percent, quota_measurement_valid FROM team_economic_state WHERE run_id = ?1",
            [&row](sqlite::Statement const& s) -> sqlite::Result<bool> {
                auto const first_credit = TRY(read_optional_f64(s, 0));
                auto const latest_credit = TRY(read_optional_f64(s, 1));
                bool const credit_valid = TRY(read_flag_i64(s, 2));
                auto const first_quota = TRY(read_optional_f64(s, 3));
                auto const latest_quota = TRY(read_optional_f64(s, 4));
                bool const quota_valid = TRY(read_flag_i64(s, 5));
                // Credits are a falling balance, so spending is first minus latest: 120.0 down to
                // 112.5 gives 7.5. An unchanged balance gives a known 0.0, while a higher latest
                // balance gives no figure.
                if (credit_valid && first_credit && latest_credit && *first_credit >= *latest_credit)
                    row.credits_spent = *first_credit - *latest_credit;
                // Quota is a rising percentage, so the subtraction is turned round: 40.0 up to
                // 46.5 gives 6.5.
                if (quota_valid && first_quota && latest_quota && *latest_quota >= *first_quota)
                    row.quota_percent_spent = *latest_quota - *first_quota;
                return true;
            },
            run_id),
        "Read Team P2 denominators failed"));
    return row;
}

// Credit and quota are separate, optional measurements, each with its own first value, latest
// value and validity flag, so one can become invalid while the other still counts. An absent
// argument leaves that measurement's stored values and flag untouched.
Result<void> observe_team_economic_state(Database& db, std::string_view run_id,
                                         std::optional<std::string_view> workload_fingerprint, WorkloadShape shape,
                                         std::optional<double> credit_balance, std::optional<double> quota_used_percent,
                                         std::int64_t now) {
    // The finite test is needed beside the range test because NaN compares false with everything
    // and would pass a plain < 0 check.
    if (credit_balance && (!std::isfinite(*credit_balance) || *credit_balance < 0.0))
        return std::unexpected(team_sql::refusal("Team credit balance must be finite and non-negative"));
    if (quota_used_percent &&
        (!std::isfinite(*quota_used_percent) || *quota_used_percent < 0.0 || *quota_used_percent > 100.0))
        return std::unexpected(team_sql::refusal("Team quota utilization must be finite and within 0..=100"));
    // One guard covers both the turn check and the upsert, so valid is computed and used under the
    // same lock.
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // A measurement covers the run's usage only while no model turn has started.
    auto const started = TRY(worded(team_sql::query_int(conn,
                                                        "SELECT EXISTS( SELECT 1 FROM team_turn_ledger WHERE run_id = "
                                                        "?1 AND status <> 'dispatch_failed' AND started_at <= ?2 )",
                                                        run_id, now),
                                    "Check Team P2 denominator coverage failed"));
    // Matters only for the first value of a measurement, as its baseline must precede the usage.
    // Failed dispatches and turns starting after now do not spoil it.
    std::int64_t const valid = started != 0 ? 0 : 1;
    // Later values are judged against the stored latest one: credits must not rise and quota must
    // not fall. Balances 100, 90, 95, 80 observed from before the first turn give valid, valid,
    // invalid, invalid, since a flag at 0 stays 0. A NULL measurement is inserted as valid so that
    // its first real value can still be decided by ?6. In an SQLite UPDATE the right-hand sides
    // see the old row, so each comparison uses the previous latest value. An 'unknown' shape keeps
    // the stored one.
    return worded_done(
        exec_statement(
            conn,
            "INSERT INTO team_economic_state (run_id, workload_fingerprint, workload_shape, first_credit_balance, "
            "latest_credit_balance, credit_measurement_valid, first_quota_used_percent, latest_quota_used_percent, "
            "quota_measurement_valid, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, CASE WHEN ?4 IS NULL THEN 1 ELSE ?6 END, "
            "?5, ?5, CASE WHEN ?5 IS NULL THEN 1 ELSE ?6 END, ?7) ON CONFLICT(run_id) DO UPDATE SET "
            "workload_fingerprint = COALESCE(excluded.workload_fingerprint, team_economic_state.workload_fingerprint), "
            "workload_shape = CASE WHEN excluded.workload_shape = 'unknown' THEN team_economic_state.workload_shape "
            "ELSE excluded.workload_shape END, credit_measurement_valid = CASE WHEN "
            "team_economic_state.credit_measurement_valid = 0 THEN 0 WHEN ?4 IS NULL THEN "
            "team_economic_state.credit_measurement_valid WHEN team_economic_state.latest_credit_balance IS NULL THEN "
            "?6 WHEN ?4 <= team_economic_state.latest_credit_balance THEN 1 ELSE 0 END, first_credit_balance = "
            "COALESCE(team_economic_state.first_credit_balance, ?4), latest_credit_balance = COALESCE(?4, "
            "team_economic_state.latest_credit_balance), quota_measurement_valid = CASE WHEN "
            "team_economic_state.quota_measurement_valid = 0 THEN 0 WHEN ?5 IS NULL THEN "
            "team_economic_state.quota_measurement_valid WHEN team_economic_state.latest_quota_used_percent IS NULL "
            "THEN ?6 WHEN ?5 >= team_economic_state.latest_quota_used_percent THEN 1 ELSE 0 END, "
            "first_quota_used_percent = COALESCE(team_economic_state.first_quota_used_percent, ?5), "
            "latest_quota_used_percent = COALESCE(?5, team_economic_state.latest_quota_used_percent), updated_at = "
            "MAX(team_economic_state.updated_at, ?7)",
            run_id, workload_fingerprint, workload_shape_name(shape), credit_balance, quota_used_percent, valid, now),
        "Observe Team P2 economics failed");
}

Result<std::vector<EconomicBenchmarkSample>> list_team_economic_benchmarks(Database& db,
                                                                           std::string_view workload_fingerprint) {
    auto guard = TRY(db.lock());
    // The column list is the contract with read_sample: a new column needs an index there and a
    // place in the upsert below.
    return team_sql::list<EconomicBenchmarkSample>(
        guard.conn(),
        "SELECT id, cohort_id, workload_fingerprint, committed_diff_fingerprint, multiplier, workload_shape, "
        "accepted_criteria, total_criteria, elapsed_ms, model_turns, known_tokens, unknown_usage_turns, "
        "duplicate_full_suites, verification_runs, verification_cache_hits, credits_spent, created_at FROM "
        "team_economic_benchmarks WHERE workload_fingerprint = ?1 ORDER BY created_at ASC, multiplier ASC",
        read_sample, "Prepare Team benchmarks failed", "Query Team benchmarks failed", "Read Team benchmark row failed",
        workload_fingerprint);
}

// Checks meaning first through valid_sample, then integer range, and takes the lock only for a
// sample that passed both.
Result<void> upsert_team_economic_benchmark(Database& db, EconomicBenchmarkSample const& s) {
    if (!valid_sample(s)) return std::unexpected(team_sql::refusal("Invalid Team economic benchmark sample"));
    // The multiplier is not listed because valid_sample has already limited it to 1, 3 or 5.
    for (auto [label, value] :
         {std::pair{"accepted criteria", s.accepted_criteria}, std::pair{"total criteria", s.total_criteria},
          std::pair{"elapsed time", s.elapsed_ms}, std::pair{"model turns", s.model_turns},
          std::pair{"known tokens", s.known_tokens}, std::pair{"unknown usage turns", s.unknown_usage_turns},
          std::pair{"duplicate full suites", s.duplicate_full_suites},
          std::pair{"verification runs", s.verification_runs},
          std::pair{"verification cache hits", s.verification_cache_hits}})
        if (!team_sql::fits(value))
            return std::unexpected(team_sql::refusal(fmt::format("Team benchmark {} exceeds SQLite range", label)));
    auto guard = TRY(db.lock());
    // Replaces the stored sample whole, id included, instead of merging: an absent credits_spent
    // overwrites a stored figure. With created_at 2000 stored, a sample from 1500 changes nothing
    // and one from 2000 replaces it. A skipped update is no SQLite error, so the caller is not
    // told that the older sample was dropped.
    return worded_done(
        exec_statement(
            guard.conn(),
            "INSERT INTO team_economic_benchmarks ( id, cohort_id, workload_fingerprint, committed_diff_fingerprint, "
            "multiplier, workload_shape, accepted_criteria, total_criteria, elapsed_ms, model_turns, known_tokens, "
            "unknown_usage_turns, duplicate_full_suites, verification_runs, verification_cache_hits, credits_spent, "
            "created_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON "
            "CONFLICT(cohort_id, workload_fingerprint, multiplier) DO UPDATE SET id = excluded.id, "
            "workload_fingerprint = excluded.workload_fingerprint, committed_diff_fingerprint = "
            "excluded.committed_diff_fingerprint, workload_shape = excluded.workload_shape, accepted_criteria = "
            "excluded.accepted_criteria, total_criteria = excluded.total_criteria, elapsed_ms = excluded.elapsed_ms, "
            "model_turns = excluded.model_turns, known_tokens = excluded.known_tokens, unknown_usage_turns = "
            "excluded.unknown_usage_turns, duplicate_full_suites = excluded.duplicate_full_suites, verification_runs "
            "= excluded.verification_runs, verification_cache_hits = excluded.verification_cache_hits, credits_spent "
            "= excluded.credits_spent, created_at = excluded.created_at WHERE excluded.created_at >= "
            "team_economic_benchmarks.created_at",
            s.id, s.cohort_id, s.workload_fingerprint, s.committed_diff_fingerprint, team_sql::sql(s.multiplier),
            workload_shape_name(s.workload_shape), team_sql::sql(s.accepted_criteria), team_sql::sql(s.total_criteria),
            team_sql::sql(s.elapsed_ms), team_sql::sql(s.model_turns), team_sql::sql(s.known_tokens),
            team_sql::sql(s.unknown_usage_turns), team_sql::sql(s.duplicate_full_suites),
            team_sql::sql(s.verification_runs), team_sql::sql(s.verification_cache_hits), s.credits_spent,
            s.created_at),
        "Upsert Team benchmark failed");
}

}  // namespace ravel::storage
