/*
 * Keeps scheduled jobs, the records of their runs and the usage windows in SQLite, with
 * next_run_at as the state that drives a job. A claim returns the due jobs and clears that column
 * in the same transaction, so a second claim does not return them; afterwards the caller gives the
 * job a new time or releases the claim with the old one. Each method takes the database lock for
 * its whole length and labels SQLite errors with the step that failed. Whole rows are read by
 * position, which ties the column lists, the mappers and the bind calls to one order.
 */
#include "storage/scheduled_job_store.h"

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"

namespace ravel {

namespace {

using storage::read_flag_i32;
using storage::read_i64;
using storage::read_optional_text;
using storage::read_text;

// Every statement that reads whole job rows names the columns in this order.
constexpr std::string_view kJobColumns =
    "id, project_path, name, query, agent_id, model, effort, enabled, kind, time_of_day, days_of_week, run_at, "
    "interval_minutes, next_run_at, last_run_at, last_status, task_ids, created_at, updated_at, job_type, "
    "parallel_tasks, reset_target, continue_until_done, chain_part, target_session_id";

// A value or an error from read_i64 converts straight into the optional result, so only NULL needs
// handling here.
sqlite::Result<std::optional<std::int64_t>> read_optional_i64(sqlite::Statement const& s, int col) {
    if (s.column_type(col) == SQLITE_NULL) return std::optional<std::int64_t>();
    return read_i64(s, col);
}

// Reads one row of kJobColumns by position.
sqlite::Result<ScheduledJob> map_scheduled_job(sqlite::Statement const& s) {
    // The indexes are positions in kJobColumns, counted from 0: id is 0 and target_session_id is
    // 24. A column inserted in the middle of that list shifts all the later indexes here, as well
    // as the placeholders and bind order of the upsert. The first column that fails to read ends
    // the mapping with its error, so no half-filled job is returned.
    ScheduledJob j;
    j.id = TRY(read_text(s, 0));
    j.project_path = TRY(read_text(s, 1));
    j.name = TRY(read_text(s, 2));
    j.query = TRY(read_text(s, 3));
    j.agent_id = TRY(read_text(s, 4));
    j.model = TRY(read_optional_text(s, 5));
    j.effort = TRY(read_optional_text(s, 6));
    j.enabled = TRY(read_flag_i32(s, 7));
    j.kind = TRY(read_text(s, 8));
    j.time_of_day = TRY(read_optional_text(s, 9));
    j.days_of_week = TRY(read_optional_text(s, 10));
    j.run_at = TRY(read_optional_i64(s, 11));
    j.interval_minutes = TRY(read_optional_i64(s, 12));
    j.next_run_at = TRY(read_optional_i64(s, 13));
    j.last_run_at = TRY(read_optional_i64(s, 14));
    j.last_status = TRY(read_optional_text(s, 15));
    j.task_ids = TRY(read_optional_text(s, 16));
    j.created_at = TRY(read_i64(s, 17));
    j.updated_at = TRY(read_i64(s, 18));
    j.job_type = TRY(read_text(s, 19));
    j.parallel_tasks = TRY(read_flag_i32(s, 20));
    j.reset_target = TRY(read_text(s, 21));
    j.continue_until_done = TRY(read_flag_i32(s, 22));
    j.chain_part = TRY(read_i64(s, 23));
    j.target_session_id = TRY(read_optional_text(s, 24));
    return j;
}

// The run statements name their columns in record order.
constexpr std::string_view kRunColumns =
    "id, job_id, project_path, job_name, session_id, status, outcome, started_at, finished_at, report, part_number, "
    "ended_reason, tasks_completed";

// Reads one row of kRunColumns by position, 0 to 12. Only session_id and finished_at may be NULL,
// so a run without a session or an end time can still be read; a NULL anywhere else fails the row.
sqlite::Result<ScheduledJobRun> map_scheduled_job_run(sqlite::Statement const& s) {
    ScheduledJobRun r;
    r.id = TRY(read_text(s, 0));
    r.job_id = TRY(read_text(s, 1));
    r.project_path = TRY(read_text(s, 2));
    r.job_name = TRY(read_text(s, 3));
    r.session_id = TRY(read_optional_text(s, 4));
    r.status = TRY(read_text(s, 5));
    r.outcome = TRY(read_text(s, 6));
    r.started_at = TRY(read_i64(s, 7));
    r.finished_at = TRY(read_optional_i64(s, 8));
    r.report = TRY(read_text(s, 9));
    r.part_number = TRY(read_i64(s, 10));
    r.ended_reason = TRY(read_text(s, 11));
    r.tasks_completed = TRY(read_text(s, 12));
    return r;
}

}  // namespace

// Returns the jobs oldest first, whether enabled or not. One row that cannot be mapped fails the
// whole call, and the jobs read before it are dropped; an empty table gives an empty vector.
Result<std::vector<ScheduledJob>> ScheduledJobStore::list_scheduled_jobs() {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(fmt::format("SELECT {} FROM scheduled_jobs ORDER BY created_at ASC", kJobColumns));
    if (!stmt) return std::unexpected(db_error("Prepare list scheduled_jobs", stmt.error()));
    std::vector<ScheduledJob> jobs;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error("Row iterate", more.error()));
        if (!*more) break;
        auto job = map_scheduled_job(*stmt);
        if (!job) return std::unexpected(db_error("Row iterate", job.error()));
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

// Takes the enabled jobs whose time has come and clears their next_run_at before returning them.
// With now = 1000, jobs due at 900 and 1000 are claimed and one due at 1001 is left. The returned
// records were read before the update, so they still carry the old due time, which is what
// release_scheduled_job_claim needs to undo a claim. Jobs of kind session_reset are left out
// whatever their due time.
Result<std::vector<ScheduledJob>> ScheduledJobStore::claim_due_scheduled_jobs(std::int64_t now) {
    auto guard = TRY(db_.lock());
    auto& conn = guard.conn();
    // Declared after the guard and therefore destroyed before it, so a rollback on an early return
    // still runs under the database lock.
    auto tx = sqlite::Transaction::begin(conn);  // rolls back unless committed
    if (!tx) return std::unexpected(db_error("Begin claim tx", tx.error()));

    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM scheduled_jobs WHERE enabled = 1 AND kind != 'session_reset' AND next_run_at IS NOT NULL "
        "AND next_run_at <= ?1",
        kJobColumns));
    if (!stmt) return std::unexpected(db_error("Prepare claim", stmt.error()));
    if (auto b = stmt->bind(1, now); !b) return std::unexpected(db_error("Query claim", b.error()));
    std::vector<ScheduledJob> jobs;
    for (;;) {
        auto more = stmt->step();
        // A failure before the first row counts as a failure of the query itself; once a job has
        // been read it is reported as a row error.
        if (!more) return std::unexpected(db_error(jobs.empty() ? "Query claim" : "Row", more.error()));
        if (!*more) break;
        auto job = map_scheduled_job(*stmt);
        if (!job) return std::unexpected(db_error("Row", job.error()));
        jobs.push_back(std::move(*job));
    }
    stmt = sqlite::Statement();  // finished before the updates

    // All the rows are read and mapped before the first one is changed. If one update fails, the
    // return rolls back those already made, so no job loses its due time without being handed to
    // the caller.
    for (auto const& job : jobs) {
        auto update = conn.prepare("UPDATE scheduled_jobs SET next_run_at = NULL WHERE id = ?1");
        if (!update) return std::unexpected(db_error("Claim update", update.error()));
        if (auto b = update->bind(1, job.id); !b) return std::unexpected(db_error("Claim update", b.error()));
        if (auto r = update->run(); !r) return std::unexpected(db_error("Claim update", r.error()));
    }
    // The jobs are handed out only after the commit succeeds; otherwise the caller could run jobs
    // that the database still shows as due.
    if (auto c = tx->commit(); !c) return std::unexpected(db_error("Commit claim tx", c.error()));
    return jobs;
}

// Puts a due time back on a claimed job, and does so only while next_run_at is still NULL. If the
// job was given a new time of, say, 2000 after the claim, releasing it with 900 changes nothing
// and returns false. An unknown id returns false as well. NULL is the sole mark of a claim, so a
// job that has no due time for another reason is also given one.
Result<bool> ScheduledJobStore::release_scheduled_job_claim(std::string_view id, std::int64_t next_run_at) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare("UPDATE scheduled_jobs SET next_run_at = ?2 WHERE id = ?1 AND next_run_at IS NULL");
    if (!stmt) return std::unexpected(db_error("Release scheduled_job claim", stmt.error()));
    if (auto b = stmt->bind_all(id, next_run_at); !b)
        return std::unexpected(db_error("Release scheduled_job claim", b.error()));
    auto n = stmt->run();
    if (!n) return std::unexpected(db_error("Release scheduled_job claim", n.error()));
    return *n > 0;
}

// Clears due times strictly before the cutoff and returns how many jobs that touched: with a
// cutoff of 1000, a job due at 999 is skipped and one due at 1000 stays due. Jobs with a nonzero
// chain_part and those of type auto_continue keep their overdue time, so a later claim can still
// pick them up. To have an effect on overdue jobs it must run before the claim, which clears the
// same column.
Result<std::int64_t> ScheduledJobStore::skip_stale_scheduled_jobs(std::int64_t cutoff) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(
        "UPDATE scheduled_jobs SET next_run_at = NULL WHERE enabled = 1 AND kind != 'session_reset' AND chain_part = 0 "
        "AND job_type != 'auto_continue' AND next_run_at IS NOT NULL AND next_run_at < ?1");
    if (!stmt) return std::unexpected(db_error("Skip stale jobs", stmt.error()));
    if (auto b = stmt->bind(1, cutoff); !b) return std::unexpected(db_error("Skip stale jobs", b.error()));
    auto n = stmt->run();
    if (!n) return std::unexpected(db_error("Skip stale jobs", n.error()));
    return static_cast<std::int64_t>(*n);
}

// The optional arguments do not all treat absence alike. An absent next_run_at is written as NULL
// and leaves the job without a due time, while an absent last_run_at or last_status keeps the
// stored value through COALESCE. So this call cannot reset those two to NULL; an upsert can. An id
// that matches no row still counts as success.
Result<void> ScheduledJobStore::set_scheduled_job_next_run(std::string_view id, std::optional<std::int64_t> next_run_at,
                                                          std::optional<std::int64_t> last_run_at,
                                                          std::optional<std::string_view> last_status,
                                                          std::int64_t updated_at) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(
        "UPDATE scheduled_jobs SET next_run_at = ?2, last_run_at = COALESCE(?3, last_run_at), "
        "last_status = COALESCE(?4, last_status), updated_at = ?5 WHERE id = ?1");
    if (!stmt) return std::unexpected(db_error("Set scheduled_job next_run", stmt.error()));
    if (auto b = stmt->bind_all(id, next_run_at, last_run_at, last_status, updated_at); !b)
        return std::unexpected(db_error("Set scheduled_job next_run", b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Set scheduled_job next_run", r.error()));
    return {};
}

// Inserts the job or, when the id exists, overwrites every column except id and created_at, so the
// creation time and the place in the list survive an edit. The record replaces the whole state,
// next_run_at included: saving a copy that was read before a claim makes the job due again.
Result<void> ScheduledJobStore::upsert_scheduled_job(ScheduledJob const& j) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(fmt::format(
        "INSERT INTO scheduled_jobs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT(id) DO UPDATE SET "
        "project_path = excluded.project_path, name = excluded.name, query = excluded.query, "
        "agent_id = excluded.agent_id, model = excluded.model, effort = excluded.effort, enabled = excluded.enabled, "
        "kind = excluded.kind, time_of_day = excluded.time_of_day, days_of_week = excluded.days_of_week, "
        "run_at = excluded.run_at, interval_minutes = excluded.interval_minutes, next_run_at = excluded.next_run_at, "
        "last_run_at = excluded.last_run_at, last_status = excluded.last_status, task_ids = excluded.task_ids, "
        "updated_at = excluded.updated_at, job_type = excluded.job_type, parallel_tasks = excluded.parallel_tasks, "
        "reset_target = excluded.reset_target, continue_until_done = excluded.continue_until_done, "
        "chain_part = excluded.chain_part, target_session_id = excluded.target_session_id",
        kJobColumns));
    if (!stmt) return std::unexpected(db_error("Upsert scheduled_job failed", stmt.error()));
    // The values must stand in the order of kJobColumns, because placeholder ?N takes the Nth of
    // them: created_at is the 18th here, ?18 in the statement and index 17 in the mapper.
    if (auto b = stmt->bind_all(j.id, j.project_path, j.name, j.query, j.agent_id, j.model, j.effort, j.enabled,
                                j.kind, j.time_of_day, j.days_of_week, j.run_at, j.interval_minutes, j.next_run_at,
                                j.last_run_at, j.last_status, j.task_ids, j.created_at, j.updated_at, j.job_type,
                                j.parallel_tasks, j.reset_target, j.continue_until_done, j.chain_part,
                                j.target_session_id);
        !b)
        return std::unexpected(db_error("Upsert scheduled_job failed", b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Upsert scheduled_job failed", r.error()));
    return {};
}

// Names only the job's own row; delete_scheduled_job_runs removes run records by job id. Deleting
// an unknown id succeeds.
Result<void> ScheduledJobStore::delete_scheduled_job(std::string_view id) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare("DELETE FROM scheduled_jobs WHERE id = ?1");
    if (!stmt) return std::unexpected(db_error("Delete scheduled_job", stmt.error()));
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(db_error("Delete scheduled_job", b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Delete scheduled_job", r.error()));
    return {};
}

// Writes next_run_at exactly as given, with no COALESCE, so the caller has to work out the due
// time when enabling. Enabling with an absent time leaves a job that no claim will select, since
// claims need a non-NULL next_run_at.
Result<void> ScheduledJobStore::set_scheduled_job_enabled(std::string_view id, bool enabled,
                                                          std::optional<std::int64_t> next_run_at,
                                                          std::int64_t updated_at) {
    auto guard = TRY(db_.lock());
    auto stmt =
        guard->prepare("UPDATE scheduled_jobs SET enabled = ?2, next_run_at = ?3, updated_at = ?4 WHERE id = ?1");
    if (!stmt) return std::unexpected(db_error("Set scheduled_job enabled", stmt.error()));
    if (auto b = stmt->bind_all(id, enabled, next_run_at, updated_at); !b)
        return std::unexpected(db_error("Set scheduled_job enabled", b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Set scheduled_job enabled", r.error()));
    return {};
}

// Can be called twice for one run, first when it starts and again with the same id when it ends.
// The second call updates the status, outcome, session, end time, report and the other result
// columns, but keeps the stored job_id, project_path, job_name and started_at, whatever the new
// record says.
Result<void> ScheduledJobStore::insert_scheduled_job_run(ScheduledJobRun const& r) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(fmt::format(
        "INSERT INTO scheduled_job_runs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(id) DO UPDATE SET status = excluded.status, outcome = excluded.outcome, "
        "session_id = excluded.session_id, finished_at = excluded.finished_at, report = excluded.report, "
        "part_number = excluded.part_number, ended_reason = excluded.ended_reason, "
        "tasks_completed = excluded.tasks_completed",
        kRunColumns));
    if (!stmt) return std::unexpected(db_error("Insert scheduled_job_run", stmt.error()));
    if (auto b = stmt->bind_all(r.id, r.job_id, r.project_path, r.job_name, r.session_id, r.status, r.outcome,
                                r.started_at, r.finished_at, r.report, r.part_number, r.ended_reason,
                                r.tasks_completed);
        !b)
        return std::unexpected(db_error("Insert scheduled_job_run", b.error()));
    if (auto x = stmt->run(); !x) return std::unexpected(db_error("Insert scheduled_job_run", x.error()));
    return {};
}

Result<void> ScheduledJobStore::delete_scheduled_job_runs(std::string_view job_id) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare("DELETE FROM scheduled_job_runs WHERE job_id = ?1");
    if (!stmt) return std::unexpected(db_error("Delete scheduled_job_runs", stmt.error()));
    if (auto b = stmt->bind(1, job_id); !b) return std::unexpected(db_error("Delete scheduled_job_runs", b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(db_error("Delete scheduled_job_runs", r.error()));
    return {};
}

// Lists the newest runs first, for one job or, without an id, for all of them. A job with no runs
// gives an empty vector, not an error.
Result<std::vector<ScheduledJobRun>> ScheduledJobStore::list_scheduled_job_runs(
    std::optional<std::string_view> job_id) {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(job_id ? fmt::format("SELECT {} FROM scheduled_job_runs WHERE job_id = ?1 ORDER BY "
                                                    "started_at DESC",
                                                    kRunColumns)
                                      : fmt::format("SELECT {} FROM scheduled_job_runs ORDER BY started_at DESC",
                                                    kRunColumns));
    if (!stmt) return std::unexpected(db_error("Prepare list job runs", stmt.error()));
    // Only the filtered statement has a ?1; SQLite rejects a bind to a parameter that does not
    // exist.
    if (job_id) {
        if (auto b = stmt->bind(1, *job_id); !b) return std::unexpected(db_error("Query job runs", b.error()));
    }
    std::vector<ScheduledJobRun> runs;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error(runs.empty() ? "Query job runs" : "Row iterate", more.error()));
        if (!*more) break;
        auto run = map_scheduled_job_run(*stmt);
        if (!run) return std::unexpected(db_error("Row iterate", run.error()));
        runs.push_back(std::move(*run));
    }
    return runs;
}

Result<std::vector<UsageWindow>> ScheduledJobStore::list_usage_windows() {
    auto guard = TRY(db_.lock());
    auto stmt = guard->prepare(
        "SELECT agent_id, window_type, resets_at, updated_at FROM usage_windows ORDER BY agent_id, window_type");
    if (!stmt) return std::unexpected(db_error("Prepare usage_windows", stmt.error()));
    std::vector<UsageWindow> windows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error(windows.empty() ? "Query usage_windows" : "Row", more.error()));
        if (!*more) break;
        // The lambda gives TRY a function of its own to return from, so a column that fails to
        // read comes back as an SQLite error and can be labelled below like the other row errors.
        auto read = [&]() -> sqlite::Result<UsageWindow> {
            UsageWindow w;
            w.agent_id = TRY(read_text(*stmt, 0));
            w.window_type = TRY(read_text(*stmt, 1));
            w.resets_at = TRY(read_i64(*stmt, 2));
            w.updated_at = TRY(read_i64(*stmt, 3));
            return w;
        };
        auto w = read();
        if (!w) return std::unexpected(db_error("Row", w.error()));
        windows.push_back(std::move(*w));
    }
    return windows;
}

}  // namespace ravel
