// Writes of whole scheduled-job rows by their id: the upsert that replaces
// every column but the id and creation time, and the removal of a job with
// its run history.
#pragma once

#include <string_view>

#include "core/result.h"
#include "storage/scheduled_job_store.h"

namespace ravel {

/// Inserts the job, or replaces every column of the job with its id except
/// created_at. "Upsert scheduled_job failed: {}".
Result<void> upsert_scheduled_job(Database& db, ScheduledJob const& job);
/// Deletes the job's rows of scheduled_job_runs. "Delete scheduled_job_runs: {}".
Result<void> delete_scheduled_job_runs(Database& db, std::string_view job_id);
/// Deletes the job; a missing row is no error. "Delete scheduled_job: {}".
Result<void> delete_scheduled_job(Database& db, std::string_view job_id);

}  // namespace ravel
