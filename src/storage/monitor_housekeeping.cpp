/*
 * Clears out old monitoring rows and closes scans that never finished, each through a
 * single-parameter statement run while the database lock is held. Failures carry the name of the
 * operation that hit them. Interrupted runs have to be closed before a new scan starts, because
 * the update cannot tell a live run from an abandoned one.
 */
#include "storage/monitor_housekeeping.h"

#include <fmt/format.h>

#include "storage/database.h"

namespace ravel {

namespace {

// The SQL must use ?1 as its sole parameter; the result is the number of rows changed.
Result<std::int64_t> run_with(sqlite::Connection& conn, std::string_view sql, std::int64_t value,
                              std::string_view operation) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db_error(operation, stmt.error()));
    if (auto r = stmt->bind(1, value); !r) return std::unexpected(db_error(operation, r.error()));
    auto changed = stmt->run();
    if (!changed) return std::unexpected(db_error(operation, changed.error()));
    return static_cast<std::int64_t>(*changed);
}

}  // namespace

Result<MonitorPurgeCounts> purge_expired_monitor_data(Database& db, std::int64_t cutoff) {
    auto guard = TRY(db.lock());
    MonitorPurgeCounts counts;
    // The comparison is strict: with cutoff 1000, a run started at 999 goes and one started at
    // 1000 stays.
    counts.runs = TRY(run_with(guard.conn(), "DELETE FROM monitor_runs WHERE started_at < ?1", cutoff,
                               "Purge monitor_runs"));
    counts.health_rows = TRY(run_with(guard.conn(), "DELETE FROM monitor_source_health WHERE checked_at < ?1", cutoff,
                                      "Purge monitor_source_health"));
    // Findings in any other status are kept however old they are. If this statement fails, the
    // caller gets the error without the two earlier counts.
    counts.findings = TRY(run_with(guard.conn(),
                                   "DELETE FROM monitor_findings WHERE status IN ('resolved', 'ignored') "
                                   "AND last_seen < ?1",
                                   cutoff, "Purge monitor_findings"));
    return counts;
}

Result<std::int64_t> fail_interrupted_monitor_runs(Database& db, std::int64_t now) {
    auto guard = TRY(db.lock());
    return run_with(guard.conn(),
                    "UPDATE monitor_runs SET status = 'error', error = 'interrupted \u2014 the app closed mid-scan', "
                    "finished_at = ?1 WHERE status = 'running'",
                    now, "Fail interrupted monitor_runs");
}

Result<std::int64_t> purge_expired_monitor_telemetry(Database& db, std::int64_t cutoff) {
    auto guard = TRY(db.lock());
    return run_with(guard.conn(), "DELETE FROM monitor_telemetry_spans WHERE started_at < ?1", cutoff,
                    "Purge telemetry spans");
}

}  // namespace ravel
