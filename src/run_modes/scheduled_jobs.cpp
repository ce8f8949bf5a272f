/*
 * Checks jobs and runs for the fields they need and sets a job's timestamps, working only on the
 * values passed in. The validators return the first refusal, or nullopt when the row may be
 * stored.
 */
#include "run_modes/scheduled_jobs.h"

#include "core/text.h"

namespace ravel::run_modes {

bool has_task_ids(std::optional<std::string> const& task_ids) {
    // Looks for a quote mark without parsing: ["a"] counts, while [] and an absent value do not.
    return task_ids && trim(*task_ids).find('"') != std::string_view::npos;
}

std::optional<std::string> validate_scheduled_job(ScheduledJob const& job) {
    if (trim(job.id).empty()) return "Scheduled job id must not be empty";
    // A job of type "spec_writer" may have neither a query nor tasks.
    if (trim(job.query).empty() && !has_task_ids(job.task_ids) && job.job_type != "spec_writer")
        return "Scheduled job needs a query or at least one attached task";
    return std::nullopt;
}

void stamp_scheduled_job(ScheduledJob& job, std::int64_t now) {
    // Zero marks a job not yet stamped. Stamped at 500 and again at 900, it keeps created_at 500
    // and gets updated_at 900.
    if (job.created_at == 0) job.created_at = now;
    job.updated_at = now;
}

std::optional<std::string> validate_scheduled_job_run(ScheduledJobRun const& run) {
    if (trim(run.id).empty() || trim(run.job_id).empty()) return "Scheduled job run requires id and job_id";
    return std::nullopt;
}

}  // namespace ravel::run_modes
