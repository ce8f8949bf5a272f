/*
 * Writes and deletes scheduled-job rows with one SQL statement per function. Each function first
 * takes the database lock, and TRY returns a failed lock to the caller before any SQL runs. The
 * guard stays alive until the return, so the statement runs and its error gets its wording while
 * the lock is held. No function calls another, so deleting a job and deleting its runs are two
 * separate locked steps, not one transaction.
 */
#include "storage/scheduled_job_writes.h"

#include "storage/database.h"
#include "storage/statements.h"

namespace ravel {

// Values bind by position in the order of the SQL column list, not of the struct: created_at and
// updated_at are ?18 and ?19, ahead of job_type at ?20. A new column needs a matching place in the
// column list, the placeholders, the update list and the arguments. On a conflict next_run_at,
// last_run_at and last_status are overwritten too, so pass current values.
Result<void> upsert_scheduled_job(Database& db, ScheduledJob const& j) {
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(
            guard.conn(),
            "INSERT INTO scheduled_jobs (id, project_path, name, query, agent_id, model, effort, enabled, kind, "
            "time_of_day, days_of_week, run_at, interval_minutes, next_run_at, last_run_at, last_status, task_ids, "
            "created_at, updated_at, job_type, parallel_tasks, reset_target, continue_until_done, chain_part, "
            "target_session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
            "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25) ON CONFLICT(id) DO UPDATE SET project_path = "
            "excluded.project_path, name = excluded.name, query = excluded.query, agent_id = excluded.agent_id, "
            "model = excluded.model, effort = excluded.effort, enabled = excluded.enabled, kind = excluded.kind, "
            "time_of_day = excluded.time_of_day, days_of_week = excluded.days_of_week, run_at = excluded.run_at, "
            "interval_minutes = excluded.interval_minutes, next_run_at = excluded.next_run_at, "
            "last_run_at = excluded.last_run_at, last_status = excluded.last_status, task_ids = excluded.task_ids, "
            "updated_at = excluded.updated_at, job_type = excluded.job_type, parallel_tasks = "
            "excluded.parallel_tasks, reset_target = excluded.reset_target, continue_until_done = "
            "excluded.continue_until_done, chain_part = excluded.chain_part, target_session_id = "
            "excluded.target_session_id",
            j.id, j.project_path, j.name, j.query, j.agent_id, j.model, j.effort, j.enabled, j.kind, j.time_of_day,
            j.days_of_week, j.run_at, j.interval_minutes, j.next_run_at, j.last_run_at, j.last_status, j.task_ids,
            j.created_at, j.updated_at, j.job_type, j.parallel_tasks, j.reset_target, j.continue_until_done,
            j.chain_part, j.target_session_id),
        "Upsert scheduled_job failed");
}

// A job without runs is no error, since a DELETE that matches no row succeeds.
Result<void> delete_scheduled_job_runs(Database& db, std::string_view job_id) {
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(), "DELETE FROM scheduled_job_runs WHERE job_id = ?1", job_id),
        "Delete scheduled_job_runs");
}

Result<void> delete_scheduled_job(Database& db, std::string_view job_id) {
    auto guard = TRY(db.lock());
    return storage::worded_done(storage::exec_statement(guard.conn(), "DELETE FROM scheduled_jobs WHERE id = ?1", job_id),
                                "Delete scheduled_job");
}

}  // namespace ravel
