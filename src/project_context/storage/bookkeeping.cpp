// Bookkeeping of project context: compilations, daily usage, citations and
// their use, session metrics, the daily AI token budget, the 30-day usage
// totals, recent jobs and the retention prune.
#include <chrono>
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_format.h"
#include "project_context/errors.h"
#include "project_context/storage/database.h"
#include "project_context/storage/sql_helpers.h"
#include "storage/row_reader.h"

namespace ravel::project_context::storage {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// 30 x 86,400 seconds. It sets both how long session metrics are marked to live and how far back
// usage_30d looks.
constexpr auto kThirtyDays = std::chrono::seconds(2592000);

// The day is the first ten characters, so "2024-05-06T07:08:09.000Z" gives "2024-05-06". Shorter
// text gives an empty day, which sorts before every real date and so stays outside the window of
// usage_30d.
std::string day_of(std::string_view time) { return time.size() < 10 ? std::string() : std::string(time.substr(0, 10)); }

std::string date_of(SystemTime t) { return rfc3339_millis_z(t).substr(0, 10); }

// One row per project, workspace and day. The first write of a day inserts the row, later ones add
// to it: in the update a bare column is the stored value and excluded is the incoming one, so 5
// stored and 1 incoming give 6. SQLite accepts this conflict target just when a unique index
// covers exactly these three columns.
constexpr std::string_view kUsageUpsert =
    "INSERT INTO pc_usage (project_key, workspace_key, day, packets_compiled, abstentions, unavailable, "
    "citations_used, injected_chars, ai_tokens_used) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(project_key, workspace_key, day) DO UPDATE SET "
    "packets_compiled = packets_compiled + excluded.packets_compiled, "
    "abstentions = abstentions + excluded.abstentions, unavailable = unavailable + excluded.unavailable, "
    "citations_used = citations_used + excluded.citations_used, "
    "injected_chars = injected_chars + excluded.injected_chars, "
    "ai_tokens_used = ai_tokens_used + excluded.ai_tokens_used";

// What one event adds to a day's row. Fields left at zero leave their totals unchanged, so a
// caller sets just the ones it means to raise.
struct UsageDelta {
    std::int64_t packets_compiled = 0;
    std::int64_t abstentions = 0;
    std::int64_t unavailable = 0;
    std::int64_t citations_used = 0;
    std::int64_t injected_chars = 0;
    std::int64_t ai_tokens_used = 0;
};

// Takes no lock and opens no transaction itself. Callers in this class hold mutex_, and those that
// pair it with other writes call it inside their transaction.
sqlite::Result<int> add_usage(sqlite::Connection& conn, std::string_view project_key, std::string_view workspace_key,
                              std::string const& day, UsageDelta const& d) {
    return run_sql(conn, kUsageUpsert, project_key, workspace_key, day, d.packets_compiled, d.abstentions,
                   d.unavailable, d.citations_used, d.injected_chars, d.ai_tokens_used);
}

// Compares before adding, because signed overflow is undefined. With a = max - 1 and b = 5 the
// test is max - 1 > max - 5, so the result is max. b must not be negative, or the subtraction
// itself would overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kI64Max - b ? kI64Max : a + b; }

}  // namespace

// Stores the compilation and raises the day's counters in one transaction, so that the detail row
// and the totals belong together.
PcResult<void> PcDatabase::record_compilation(std::string_view project_key, std::string_view workspace_key,
                                              CompilationRecord const& record) {
    // A blank time is replaced by the current one. The same text later picks the usage day, so a
    // record that brings an older time is counted on that older day and not on today.
    std::string const created_at = trim(record.created_at).empty() ? now_iso() : record.created_at;
    // The record has a single reason, but the table has two columns for it. The status decides
    // which one is filled; the other stays NULL, and for a compiled packet both do.
    std::optional<std::string> abstention;
    std::optional<std::string> error_class;
    if (record.status == "abstained") abstention = record.reason;
    if (record.status == "unavailable") error_class = record.reason;
    std::lock_guard lock(mutex_);
    return in_transaction(conn_, kBeginDeferred, [&](sqlite::Connection& conn) -> PcResult<void> {
        auto r = run_sql(
            conn,
            "INSERT INTO pc_compilations (id, project_key, workspace_key, session_id, agent_id, phase, status, "
            "abstention_reason, error_class, task_type, risk, latency_ms, candidate_count, selected_count, "
            "injected_chars, estimated_tokens, citation_count, stale_excluded, conflict_excluded, source_mix, "
            "index_generation, live_state_generation, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)",
            record.id, project_key, workspace_key, record.session_id, record.agent_id, record.phase, record.status,
            abstention, error_class, task_type_text(record.task_type), risk_level_text(record.risk),
            to_i64(record.latency_ms), to_i64(record.candidate_count), to_i64(record.selected_count),
            to_i64(record.injected_chars), to_i64(record.estimated_tokens), to_i64(record.citation_count),
            to_i64(record.stale_excluded), to_i64(record.conflict_excluded), encode_list(record.sources),
            to_i64(record.index_generation), to_i64(record.live_state_generation), created_at);
        if (!r) return std::unexpected(sqlite_error(r.error()));
        // At most one of the three counters becomes 1; a status outside these three adds nothing
        // but still leaves a usage row for the day. Injected characters are not added here:
        // record_automatic_delivery counts them when a packet is really delivered.
        UsageDelta delta;
        delta.packets_compiled = record.status == "compiled" ? 1 : 0;
        delta.abstentions = record.status == "abstained" ? 1 : 0;
        delta.unavailable = record.status == "unavailable" ? 1 : 0;
        if (auto u = add_usage(conn, project_key, workspace_key, day_of(created_at), delta); !u)
            return std::unexpected(sqlite_error(u.error()));
        return {};
    });
}

PcResult<void> PcDatabase::record_automatic_delivery(std::string_view project_key, std::string_view workspace_key,
                                                     std::uint64_t injected_chars) {
    std::string const project = bounded_label(project_key);
    std::string const workspace = bounded_label(workspace_key);
    // Nothing delivered or no project is a quiet success, so no empty usage row appears. An empty
    // workspace label is let through.
    if (injected_chars == 0 || project.empty()) return {};
    UsageDelta delta;
    delta.injected_chars = to_i64(injected_chars);
    std::lock_guard lock(mutex_);
    // A single statement is atomic in SQLite, so this needs the mutex but no explicit transaction.
    if (auto r = add_usage(conn_, project, workspace, day_of(now_iso()), delta); !r)
        return std::unexpected(sqlite_error(r.error()));
    return {};
}

// Updates or inserts one citation row per distinct evidence id of a compilation and answers how
// many ids it handled, whether updated or new. Without a project, a compilation or citations it
// answers 0 and does not touch the database.
PcResult<std::size_t> PcDatabase::record_packet_citations(std::string_view project_key, std::string_view workspace_key,
                                                          std::string_view compilation_id,
                                                          std::vector<Citation> const& citations) {
    std::string const project = bounded_label(project_key);
    std::string const workspace = bounded_label(workspace_key);
    std::string const compilation = bounded_label(compilation_id);
    if (project.empty() || compilation.empty() || citations.empty()) return 0;
    std::string const now = now_iso();
    std::lock_guard lock(mutex_);
    // Citations are found through their packet's index: the planner would
    // otherwise pick the scope index and walk every citation of the workspace.
    return in_transaction(conn_, kBeginDeferred, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        std::unordered_set<std::string> seen;
        std::size_t count = 0;
        std::size_t considered = 0;
        for (auto const& citation : citations) {
            // The cap counts entries looked at, not rows written: blanks and repeats use it up
            // too, and the 501st entry is not read.
            if (considered++ >= 500) break;
            std::string const evidence = bounded_label(citation.id);
            // Repeats are compared after the label is bounded, so two ids with the same bounded
            // form count as one, and the first one's path and line win.
            if (evidence.empty() || !seen.insert(evidence).second) continue;
            auto bound = [](std::optional<std::string> const& v) -> std::optional<std::string> {
                if (!v) return std::nullopt;
                return bounded_label(*v);
            };
            auto const path = bound(citation.path);
            auto const revision = bound(citation.revision);
            auto const symbol = bound(citation.symbol);
            std::optional<std::int64_t> line;
            if (citation.line) line = to_i64(*citation.line);
            // The update comes first so that a citation recorded before keeps its id, its used
            // flag and its creation time. INDEXED BY is a demand and not a hint: SQLite fails the
            // statement if that index is missing or cannot serve it, so the index must not be
            // dropped or renamed alone.
            auto updated = run_sql(conn,
                                   "UPDATE pc_citations INDEXED BY idx_pc_citations_compilation "
                                   "SET path = ?5, revision = ?6, line = ?7, symbol = ?8 "
                                   "WHERE project_key = ?1 AND workspace_key = ?2 AND compilation_id = ?3 AND "
                                   "evidence_id = ?4",
                                   project, workspace, compilation, evidence, path, revision, line, symbol);
            if (!updated) return std::unexpected(sqlite_error(updated.error()));
            // SQLite counts a matched row as changed even when the new values equal the old ones,
            // so zero means that the row does not exist yet.
            if (*updated == 0) {
                auto inserted = run_sql(conn,
                                        "INSERT INTO pc_citations (id, project_key, workspace_key, compilation_id, "
                                        "evidence_id, path, revision, line, symbol, used, created_at) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)",
                                        new_id("citation"), project, workspace, compilation, evidence, path, revision,
                                        line, symbol, now);
                if (!inserted) return std::unexpected(sqlite_error(inserted.error()));
            }
            ++count;
        }
        return count;
    });
}

// Marks citations of one compilation as used and answers how many were newly marked. Rows must
// have been stored by record_packet_citations under the same three keys; an id without a row is
// passed over.
PcResult<std::size_t> PcDatabase::record_observed_citation_usage(std::string_view project_key,
                                                                 std::string_view workspace_key,
                                                                 std::string_view compilation_id,
                                                                 std::vector<std::string> const& evidence_ids) {
    std::string const project = bounded_label(project_key);
    std::string const workspace = bounded_label(workspace_key);
    std::string const compilation = bounded_label(compilation_id);
    if (project.empty() || compilation.empty() || evidence_ids.empty()) return 0;
    std::lock_guard lock(mutex_);
    return in_transaction(conn_, kBeginDeferred, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        std::unordered_set<std::string> seen;
        std::size_t count = 0;
        std::size_t considered = 0;
        for (auto const& raw_id : evidence_ids) {
            if (considered++ >= 500) break;
            std::string const evidence = bounded_label(raw_id);
            if (evidence.empty() || !seen.insert(evidence).second) continue;
            // The condition used = 0 makes a repeated report harmless. For the ids "a", "a", "b"
            // with "b" already used, the second "a" is skipped as a repeat and "b" changes no row,
            // so the count is 1.
            auto changed = run_sql(conn,
                                   "UPDATE pc_citations INDEXED BY idx_pc_citations_compilation SET used = 1 "
                                   "WHERE project_key = ?1 AND workspace_key = ?2 "
                                   "AND compilation_id = ?3 AND evidence_id = ?4 AND used = 0",
                                   project, workspace, compilation, evidence);
            if (!changed) return std::unexpected(sqlite_error(changed.error()));
            if (*changed > 0) ++count;
        }
        // Charged to the day on which the use was seen, which may be later than the day of the
        // compilation. With nothing newly marked, no usage row is created.
        if (count > 0) {
            UsageDelta delta;
            delta.citations_used = to_i64(count);
            if (auto u = add_usage(conn, project, workspace, date_of(std::chrono::system_clock::now()), delta); !u)
                return std::unexpected(sqlite_error(u.error()));
        }
        return count;
    });
}

// Replaces the stored metrics of one session with the given ones and answers how many rows were
// written: 16, plus one for each of the two optional times that is present. Calling it again for
// the same session does not add up.
PcResult<std::size_t> PcDatabase::record_session_metrics(std::string_view project_key, std::string_view workspace_key,
                                                         SessionMetrics const& metrics) {
    std::string const project = bounded_label(project_key);
    std::string const workspace = bounded_label(workspace_key);
    std::string const session = bounded_label(metrics.session_id);
    if (project.empty() || session.empty()) return 0;
    // The prefix makes the text longer than the bounded session id, so the whole is bounded again.
    std::string const bucket = bounded_label("session:" + session);
    std::vector<std::pair<std::string_view, std::uint64_t>> values = {
        {"session.background_maintenance_tokens", metrics.background_maintenance_tokens},
        {"session.foreground_injected_tokens", metrics.foreground_injected_tokens},
        {"session.phase_tool_tokens", metrics.phase_tool_tokens},
        {"session.llm_maintenance_tokens", metrics.llm_maintenance_tokens},
        {"session.total_project_context_tokens", metrics.total_project_context_tokens},
        {"session.file_reads_before_first_edit", metrics.file_reads_before_first_edit},
        {"session.searches_before_first_edit", metrics.searches_before_first_edit},
        {"session.tool_calls_before_first_edit", metrics.tool_calls_before_first_edit},
        {"session.estimated_avoided_reads", metrics.estimated_avoided_reads},
        {"session.rework_turns", metrics.rework_turns},
        {"session.misretrieval_recoveries", metrics.misretrieval_recoveries},
        {"session.phase_tool_calls", metrics.phase_tool_calls},
        {"session.reports_accepted", metrics.reports_accepted},
        {"session.reports_discarded", metrics.reports_discarded},
        {"session.observed_citation_uses", metrics.observed_citation_uses},
        {"session.inferred_citation_uses", metrics.inferred_citation_uses},
    };
    // A time that is not known is left out and not written as 0, so a reader can tell "never
    // happened" from "at once".
    if (metrics.time_to_first_edit_ms) values.emplace_back("session.time_to_first_edit_ms", *metrics.time_to_first_edit_ms);
    if (metrics.time_to_first_green_ms)
        values.emplace_back("session.time_to_first_green_ms", *metrics.time_to_first_green_ms);
    // Both times come from one reading of the clock, so they lie exactly 30 days apart.
    auto const now = std::chrono::system_clock::now();
    std::string const recorded_at = rfc3339_millis_z(now);
    std::string const expires_at = rfc3339_millis_z(now + kThirtyDays);
    std::lock_guard lock(mutex_);
    return in_transaction(conn_, kBeginDeferred, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        // Clearing the whole bucket first also removes an optional time that an earlier call wrote
        // and this one lacks. The percent sign is the LIKE wildcard, so rows of this bucket with
        // other metric prefixes stay.
        if (auto r = run_sql(conn,
                             "DELETE FROM pc_telemetry WHERE project_key = ?1 AND workspace_key = ?2 AND bucket = ?3 "
                             "AND metric LIKE ?4",
                             project, workspace, bucket, "session.%");
            !r)
            return std::unexpected(sqlite_error(r.error()));
        auto stmt = conn.prepare(
            "INSERT INTO pc_telemetry (project_key, workspace_key, metric, bucket, value, count, expires_at, "
            "recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)");
        if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
        // One prepared statement serves all the rows. It must be reset before each bind, since
        // SQLite refuses to bind to a statement that has run and was not reset. The result of the
        // reset can be ignored: it would repeat an error of the last run, which has already been
        // returned.
        for (auto const& [metric, value] : values) {
            (void)stmt->reset();
            // The value is stored as a double, which is exact up to 2^53; larger counts are
            // rounded.
            if (auto b = stmt->bind_all(project, workspace, metric, bucket, static_cast<double>(to_i64(value)),
                                        expires_at, recorded_at);
                !b)
                return std::unexpected(sqlite_error(b.error()));
            if (auto r = stmt->run(); !r) return std::unexpected(sqlite_error(r.error()));
        }
        return values.size();
    });
}

// Checks the budget and books the tokens before they are spent. False means refused with nothing
// booked; an error means that the database failed. Tokens that go unused are given back through
// refund_ai_tokens.
PcResult<bool> PcDatabase::try_reserve_ai_tokens(std::string_view project_key, std::string_view workspace_key,
                                                 std::uint32_t tokens, std::uint32_t daily_limit) {
    std::string const project = bounded_label(project_key);
    std::string const workspace = bounded_label(workspace_key);
    // Requests that can never fit are refused before the lock is taken. A limit of 0 therefore
    // switches spending off entirely.
    if (tokens == 0 || daily_limit == 0 || tokens > daily_limit || project.empty()) return false;
    std::string const day = day_of(now_iso());
    std::lock_guard lock(mutex_);
    // The sum is read and raised in one write transaction: two handles of the
    // store can never both pass on the same remaining budget, and a commit by
    // another handle in between cannot fail the read-then-write.
    return in_transaction(conn_, kBeginImmediate, [&](sqlite::Connection& conn) -> PcResult<bool> {
        // The sum runs over all workspaces of the project, although the tokens are booked on one
        // workspace's row: workspaces of a project share one daily budget. COALESCE turns the NULL
        // sum of a day without rows into 0.
        auto stmt = conn.prepare("SELECT COALESCE(SUM(ai_tokens_used), 0) FROM pc_usage WHERE project_key = ?1 AND day = ?2");
        if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
        if (auto b = stmt->bind_all(project, day); !b) return std::unexpected(sqlite_error(b.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        std::int64_t used = *row ? stmt->column_int64(0) : 0;
        if (used < 0) used = 0;
        // Reaching the limit exactly is allowed: with 900 used and a limit of 1000, a request for
        // 100 passes and one for 101 is refused.
        if (saturating_add(used, tokens) > static_cast<std::int64_t>(daily_limit)) return false;
        UsageDelta delta;
        delta.ai_tokens_used = tokens;
        if (auto u = add_usage(conn, project, workspace, day, delta); !u)
            return std::unexpected(sqlite_error(u.error()));
        return true;
    });
}

// Takes tokens back off the current day's row. The keys must be those of the reservation, because
// the update matches one workspace's row; when there is no such row, nothing changes and the call
// still succeeds.
PcResult<void> PcDatabase::refund_ai_tokens(std::string_view project_key, std::string_view workspace_key,
                                            std::uint32_t tokens) {
    if (tokens == 0) return {};
    std::string const project = bounded_label(project_key);
    std::string const workspace = bounded_label(workspace_key);
    std::lock_guard lock(mutex_);
    // The floor keeps the total from going negative: refunding 80 from a stored 50 leaves 0. A
    // negative row would otherwise lower the project's sum and widen the budget of its other
    // workspaces.
    if (auto r = run_sql(conn_,
                         "UPDATE pc_usage SET ai_tokens_used = MAX(ai_tokens_used - ?4, 0) "
                         "WHERE project_key = ?1 AND workspace_key = ?2 AND day = ?3",
                         project, workspace, day_of(now_iso()), std::int64_t{tokens});
        !r)
        return std::unexpected(sqlite_error(r.error()));
    return {};
}

// Sums the usage of a project over its workspaces. A database failure is logged and answered with
// zeros, so a status view still gets a record, and zeros alone do not prove that there was no use.
UsageStats PcDatabase::usage_30d(std::string_view project_key) {
    // The first day is included, so the window can touch 31 calendar dates: on 31 January it
    // starts at 1 January. Dates in this form sort as text in time order, which the day comparison
    // in the query relies on.
    std::string const since = date_of(std::chrono::system_clock::now() - kThirtyDays);
    std::lock_guard lock(mutex_);
    // Rows stored under an empty project key count for every project. The aggregate without GROUP
    // BY yields one row even when nothing matches.
    auto stmt = conn_.prepare(
        "SELECT COALESCE(SUM(packets_compiled), 0), COALESCE(SUM(abstentions), 0), COALESCE(SUM(citations_used), 0) "
        "FROM pc_usage WHERE (project_key = ?1 OR project_key = '') AND day >= ?2");
    if (!stmt) {
        log_read_degraded(stmt.error());
        return {};
    }
    if (auto b = stmt->bind_all(project_key, since); !b) {
        log_read_degraded(b.error());
        return {};
    }
    auto row = stmt->step();
    if (!row || !*row) {
        if (!row) log_read_degraded(row.error());
        return {};
    }
    // The totals are 64-bit but the record holds 32-bit counts. Clamping turns a negative sum into
    // 0 and a too large one into the maximum, where a plain cast would wrap.
    auto count = [&](int col) {
        std::int64_t const v = stmt->column_int64(col);
        return static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
    };
    return UsageStats{count(0), count(1), count(2)};
}

std::vector<JobRecord> PcDatabase::recent_jobs(std::string_view project_key, std::uint64_t limit) {
    std::vector<JobRecord> jobs;
    std::lock_guard lock(mutex_);
    // Newest first, with the job id as tie-break so that jobs started at the same time keep a
    // fixed order. Jobs stored without a project key are listed for every project.
    auto stmt = conn_.prepare(
        "SELECT job_id, kind, started_at, finished_at, outcome, duration_ms, cancel_reason FROM pc_jobs "
        "WHERE project_key = ?1 OR project_key = '' ORDER BY started_at DESC, job_id LIMIT ?2");
    if (!stmt) {
        log_read_degraded(stmt.error());
        return jobs;
    }
    if (auto b = stmt->bind_all(project_key, clamp_limit(limit)); !b) {
        log_read_degraded(b.error());
        return jobs;
    }
    using ravel::storage::read_i64;
    using ravel::storage::read_optional_text;
    using ravel::storage::read_text;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        auto id = read_text(*stmt, 0);
        auto kind = read_text(*stmt, 1);
        auto started = read_text(*stmt, 2);
        auto finished = read_optional_text(*stmt, 3);
        auto outcome = read_text(*stmt, 4);
        auto duration = read_i64(*stmt, 5);
        auto cancel = read_optional_text(*stmt, 6);
        // A row with an unreadable column is skipped, so one bad record does not hide the others.
        // The two optional columns have two layers: the outer one tells whether reading worked,
        // the inner one whether the value was NULL. A NULL finish time therefore passes this test.
        if (!id || !kind || !started || !finished || !outcome || !duration || !cancel) continue;
        // A negative duration is raised to 0 before the cast, because -1 would become a huge
        // unsigned number.
        jobs.push_back(JobRecord{*id, *kind, *started, *finished, *outcome,
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(*duration, 0)), *cancel});
    }
    return jobs;
}

// Deletes rows older than the retention time and blanks packet texts whose own expiry has passed,
// all in one transaction.
PcResult<std::size_t> PcDatabase::prune_expired(std::uint32_t retention_days) {
    // A setting of 0 is treated as one day; taken literally it would put the cutoff at this very
    // moment and remove everything recorded so far.
    std::uint32_t const days = retention_days == 0 ? 1 : retention_days;
    auto const now = std::chrono::system_clock::now();
    // For 7 days the cutoff lies 168 hours back. It is compared with stored times as text, which
    // works as long as those have the same fixed-width form.
    std::string const cutoff = rfc3339_millis_z(now - std::chrono::hours(24) * days);
    std::string const now_text = rfc3339_millis_z(now);
    std::lock_guard lock(mutex_);
    return in_transaction(conn_, kBeginDeferred, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        std::size_t total = 0;
        struct Step {
            char const* sql;
            bool uses_now;
        };
        // The order matters: citations and packet items are found through the ids of old
        // compilations, so they must go before the compilations do, or their rows would be left
        // behind. Packet texts come last, so the update just meets compilations that survive.
        static constexpr Step kSteps[] = {
            {"DELETE FROM pc_citations WHERE created_at < ?1 OR compilation_id IN "
             "(SELECT id FROM pc_compilations WHERE created_at < ?1)",
             false},
            {"DELETE FROM pc_packet_items WHERE compilation_id IN (SELECT id FROM pc_compilations WHERE created_at < ?1)",
             false},
            {"DELETE FROM pc_compilations WHERE created_at < ?1", false},
            {"DELETE FROM pc_telemetry WHERE recorded_at < ?1", false},
            {"UPDATE pc_compilations SET packet_text = NULL WHERE packet_text IS NOT NULL AND expires_at IS NOT NULL "
             "AND expires_at < ?1",
             true},
        };
        // Each statement has a single parameter: the current time for the texts' own expiry, the
        // cutoff for the rest.
        for (auto const& step : kSteps) {
            auto r = run_sql(conn, step.sql, step.uses_now ? now_text : cutoff);
            if (!r) return std::unexpected(sqlite_error(r.error()));
            // The total mixes deleted rows with compilations that merely lost their text, so it is
            // not the number of rows removed.
            total += static_cast<std::size_t>(*r);
        }
        return total;
    });
}

}  // namespace ravel::project_context::storage
