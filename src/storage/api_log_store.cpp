/*
 * Writes, lists, purges and totals the rows of api_logs, and counts sessions per agent. Small
 * readers check each column and return SQLite errors, which the public functions word as
 * application errors. The age-based queries turn a number of days into a timestamp text and let
 * SQL compare it as text, so they rely on stored times having the same UTC layout. Each query
 * takes the database lock before its first statement and keeps it until it returns.
 */
#include "storage/api_log_store.h"

#include <limits>

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// 0000-01-01T00:00:00Z in Unix seconds.
constexpr std::int64_t kYearZeroSeconds = -62'167'219'200;
constexpr std::int64_t kDaySeconds = 86'400;

using storage::read_i64;
using storage::read_optional_text;
using storage::read_text;

// SQLite integers are signed 64-bit, so a plain cast would wrap: -1 or 4,294,967,296 is reported
// as SQLITE_RANGE instead of becoming a plausible count.
sqlite::Result<std::uint32_t> u32_at(sqlite::Statement const& s, int col) {
    auto v = read_i64(s, col);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(sqlite::Error{SQLITE_RANGE, SQLITE_RANGE,
                                             fmt::format("Integer {} out of range at index {}", *v, col)});
    return static_cast<std::uint32_t>(*v);
}

// Integers are accepted too, as a whole number may be stored as one, and column_double converts
// it. For any other type read_i64 is called just for its error, so this relies on it failing
// there.
sqlite::Result<double> real_at(sqlite::Statement const& s, int col) {
    int type = s.column_type(col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        auto as_integer = read_i64(s, col);  // reports the column's type
        return std::unexpected(std::move(as_integer.error()));
    }
    return s.column_double(col);
}

AppError fail(std::string_view what, sqlite::Error const& e) { return db_error(what, e); }

// Runs a one-value query whose value is read by read.
template <class F>
auto scalar(sqlite::Connection& conn, std::string_view sql, F read) -> decltype(read(std::declval<sqlite::Statement&>())) {
    // The value is read while the statement is still alive. An aggregate without GROUP BY yields
    // one row even on an empty table, so the no-rows error concerns other queries.
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(sqlite::Error{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"});
    return read(*stmt);
}

// One group query of the cost summary; strict rows fail the whole summary,
// lenient ones leave unreadable rows out. The unpriced count falls back to 0.
Result<std::vector<CostGroupRow>> cost_groups(sqlite::Connection& conn, std::string_view column, bool strict) {
    // A column name cannot be a bound parameter, so it is formatted into the SQL; pass only fixed
    // names, as the summary does. For a group with an api_key call priced 0.20, an unpriced
    // api_key call and a subscription call, cost is 0.20, calls 3 and unpriced 1.
    auto stmt = conn.prepare(fmt::format(
        "SELECT {0}, COALESCE(SUM(CASE WHEN cost_usd_known = 1 AND billing = 'api_key' THEN cost_usd ELSE 0.0 END), "
        "0.0), COUNT(*), SUM(CASE WHEN cost_usd_known = 0 AND billing = 'api_key' THEN 1 ELSE 0 END) FROM api_logs "
        "GROUP BY {0} ORDER BY {0}",
        column));
    if (!stmt) return std::unexpected(fail("Prepare failed", stmt.error()));
    std::vector<CostGroupRow> rows;
    for (;;) {
        auto more = stmt->step();
        // A failed step gives no further rows to skip to, so the lenient form ends here and keeps
        // the groups read so far.
        if (!more) {
            if (strict) return std::unexpected(fail("Row error", more.error()));
            break;
        }
        if (!*more) break;
        auto key = read_text(*stmt, 0);
        auto cost = real_at(*stmt, 1);
        auto calls = read_i64(*stmt, 2);
        auto unpriced = read_i64(*stmt, 3);
        // Points at the first failed column's error, in column order; unpriced is left out because
        // its failure has a fallback.
        sqlite::Error const* bad = !key ? &key.error() : !cost ? &cost.error() : !calls ? &calls.error() : nullptr;
        if (bad) {
            if (strict) return std::unexpected(fail("Row error", *bad));
            continue;
        }
        rows.push_back(CostGroupRow{std::move(*key), *cost, static_cast<std::uint32_t>(*calls),
                                    unpriced ? static_cast<std::uint32_t>(*unpriced) : 0u});
    }
    return rows;
}

}  // namespace

// Values bind by position to ?1 to ?22, so the column list, the placeholders and the arguments
// must change together. Any outcome other than exactly "ok", "partial" included, stores success as
// false.
Result<void> insert_api_call(Database& db, ApiCallRecord const& r) {
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(
            guard.conn(),
            "INSERT INTO api_logs (id, timestamp, provider, model, session_id, correlation_kind, correlation_id, "
            "feature, input_tokens, output_tokens, cached_input_tokens, reasoning_tokens, cost_usd, cost_usd_known, "
            "pricing_source, outcome, billing, latency_ms, http_status, request_id, success, error_message) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)",
            r.id, r.timestamp, r.provider, r.model, r.session_id, r.correlation_kind, r.session_id, r.feature,
            r.input_tokens, r.output_tokens, r.cached_input_tokens, r.reasoning_tokens, r.cost_usd, r.cost_usd_known,
            r.pricing_source, r.outcome, r.billing, r.latency_ms, r.http_status, r.request_id, r.outcome == "ok",
            r.error_message),
        "Insert api_log failed");
}

std::string days_before_cutoff(SystemTime now, std::int64_t days) {
    std::int64_t ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 are moved to a floor: -1.5 s gives secs
    // -1 and frac -500,000,000, which become -2 and 500,000,000.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    if (days < 0) days = 0;
    // Comparing by division first keeps days * kDaySeconds from overflowing for huge inputs. At
    // Unix time 0, 719,528 days land exactly on the start of year 0 and 719,529 are clamped.
    if (days > (secs - kYearZeroSeconds) / kDaySeconds) return "0000-01-01T00:00:00+00:00";
    std::int64_t cut = secs - days * kDaySeconds;
    if (cut < kYearZeroSeconds) return "0000-01-01T00:00:00+00:00";

    // Floors as well, so in_day stays within 0 to 86,399: cut = -1 gives day -1 and in_day 86,399,
    // the last second of the day before the epoch.
    std::int64_t day = cut >= 0 ? cut / kDaySeconds : (cut - (kDaySeconds - 1)) / kDaySeconds;
    std::int64_t in_day = cut - day * kDaySeconds;
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  in_day / 3600, in_day / 60 % 60, in_day % 60);
    // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 1,500,000 ns gives ".001500".
    // Text order still follows time, because the "+" of the offset sorts before both "." and the
    // digits.
    if (frac == 0) {
    } else if (frac % 1'000'000 == 0) {
        out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
        out += fmt::format(".{:06}", frac / 1'000);
    } else {
        out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

Result<std::vector<ApiLogRow>> ApiLogStore::list_api_logs() {
    auto guard = TRY(db_.lock());
    return storage::list_rows<ApiLogRow>(
        guard.conn(),
        "SELECT id, timestamp, provider, model, session_id, input_tokens, output_tokens, cost_usd, success, "
        "error_message FROM api_logs ORDER BY timestamp DESC",
        [](sqlite::Statement const& s) -> sqlite::Result<ApiLogRow> {
            // Indexes follow the SELECT list above. cost_usd_known is not selected, so a row
            // without a known price shows whatever cost was stored.
            ApiLogRow r;
            r.id = TRY(read_text(s, 0));
            r.timestamp = TRY(read_text(s, 1));
            r.provider = TRY(read_text(s, 2));
            r.model = TRY(read_text(s, 3));
            r.session_id = TRY(read_text(s, 4));
            r.input_tokens = TRY(u32_at(s, 5));
            r.output_tokens = TRY(u32_at(s, 6));
            r.cost_usd = TRY(real_at(s, 7));
            r.success = TRY(read_i64(s, 8)) != 0;
            r.error_message = TRY(read_optional_text(s, 9));
            return r;
        });
}

// The comparison is strict, so a row stamped exactly at the cut-off stays. An age of 0 puts the
// cut-off at now and removes every earlier row.
Result<std::uint32_t> ApiLogStore::delete_old_api_logs(std::uint32_t max_age_days, SystemTime now) {
    std::string cutoff = days_before_cutoff(now, max_age_days);
    auto guard = TRY(db_.lock());
    auto n = TRY(storage::worded(storage::exec_statement(guard.conn(), "DELETE FROM api_logs WHERE timestamp < ?1", cutoff),
                                 "Delete old api_logs failed"));
    return static_cast<std::uint32_t>(n);
}

// The total cost, the call count and the provider groups must succeed, or the whole summary fails.
// The other figures are extras that fall back to 0, empty or a shorter list, so an unreadable one
// does not hide the totals.
Result<ApiCostSummaryRows> ApiLogStore::get_api_cost_summary() {
    auto guard = TRY(db_.lock());
    auto& conn = guard.conn();
    ApiCostSummaryRows s;

    // SUM over no matching rows is NULL, which real_at would refuse; COALESCE turns it into 0.0.
    auto total = scalar(conn,
                        "SELECT COALESCE(SUM(cost_usd), 0.0) FROM api_logs WHERE cost_usd_known = 1 AND billing = "
                        "'api_key'",
                        [](sqlite::Statement& st) { return real_at(st, 0); });
    if (!total) return std::unexpected(fail("Sum cost failed", total.error()));
    s.total_cost = *total;

    auto count = [&](std::string_view sql) {
        return scalar(conn, sql, [](sqlite::Statement& st) { return read_i64(st, 0); });
    };
    auto calls = count("SELECT COUNT(*) FROM api_logs");
    if (!calls) return std::unexpected(fail("Count failed", calls.error()));
    s.total_calls = static_cast<std::uint32_t>(*calls);
    s.unpriced_calls = static_cast<std::uint32_t>(
        count("SELECT COUNT(*) FROM api_logs WHERE cost_usd_known = 0 AND billing = 'api_key'").value_or(0));
    s.subscription_calls =
        static_cast<std::uint32_t>(count("SELECT COUNT(*) FROM api_logs WHERE billing = 'subscription'").value_or(0));
    // MIN over an empty table is one row holding NULL, not a missing row. A failed query also
    // leaves the field empty.
    auto oldest = scalar(conn, "SELECT MIN(timestamp) FROM api_logs",
                         [](sqlite::Statement& st) { return read_optional_text(st, 0); });
    s.oldest_retained = oldest ? std::move(*oldest) : std::nullopt;

    auto models = conn.prepare(
        "SELECT DISTINCT model FROM api_logs WHERE cost_usd_known = 0 AND billing = 'api_key' ORDER BY model");
    if (!models) return std::unexpected(fail("Prepare failed", models.error()));
    for (;;) {
        auto more = models->step();
        // A step error ends the list just as the last row does, and a name that cannot be read is
        // skipped.
        if (!more || !*more) break;
        if (auto m = read_text(*models, 0)) s.unpriced_models.push_back(std::move(*m));
    }

    s.by_provider = TRY(cost_groups(conn, "provider", /*strict=*/true));
    // Lenient covers only stepping and reading rows; a failed prepare still fails the summary.
    s.by_feature = TRY(cost_groups(conn, "feature", /*strict=*/false));
    return s;
}

// Here the cut-off is inclusive, unlike the purge: a session created exactly then counts. An agent
// with no session in the window gets no row, not a zero.
Result<std::vector<AgentUsageRow>> ApiLogStore::agent_usage_breakdown(std::int64_t days, SystemTime now) {
    std::string cutoff = days_before_cutoff(now, days);
    auto guard = TRY(db_.lock());
    return storage::list_rows<AgentUsageRow>(
        guard.conn(),
        "SELECT agent_id, COUNT(*) FROM sessions WHERE created_at >= ?1 GROUP BY agent_id ORDER BY agent_id",
        [](sqlite::Statement const& s) -> sqlite::Result<AgentUsageRow> {
            auto agent_id = TRY(read_text(s, 0));
            auto const session_count = static_cast<std::uint32_t>(TRY(read_i64(s, 1)));
            return AgentUsageRow{std::move(agent_id), session_count};
        },
        cutoff);
}

}  // namespace ravel
