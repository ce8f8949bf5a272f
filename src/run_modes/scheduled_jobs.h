// The checks the schedule commands make before a job or a run is stored. The
// commands only write rows; the scheduler timer of lifecycle claims and
// announces the jobs that are due.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/scheduled_job_store.h"

namespace ravel::run_modes {

/// True when the task id text holds at least one JSON string.
bool has_task_ids(std::optional<std::string> const& task_ids);

/// The refusal of a job to be saved, if any.
std::optional<std::string> validate_scheduled_job(ScheduledJob const& job);
/// A new job's creation time and every save's update time, both now.
void stamp_scheduled_job(ScheduledJob& job, std::int64_t now);
/// The refusal of a run to be recorded, if any.
std::optional<std::string> validate_scheduled_job_run(ScheduledJobRun const& run);

}  // namespace ravel::run_modes
