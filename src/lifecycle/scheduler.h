// The job scheduler: one tick decides which scheduled jobs are due and
// announces each to the front end with "scheduler-job-due"; the loop skips
// jobs missed while the application was closed, then ticks every 20 s.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace ravel {

class Database;
class TimerService;
struct ScheduledJob;
struct UsageWindow;

/// Emits one "scheduler-job-due" event with the job's JSON; an error text
/// when the event could not be emitted.
using JobDueEmitter = std::function<std::expected<void, std::string>(Json const& payload)>;

/// The name of the event that announces a due job.
inline constexpr std::string_view kSchedulerJobDueEvent = "scheduler-job-due";

/// A window type in its canonical form: trimmed, ASCII lower case, "-" as
/// "_", and "5h"/"fivehour"/"five_hours" as "five_hour", "7d"/"seven_days"
/// as "seven_day".
std::string normalize_window_type(std::string_view window_type);

/// One agent whose usage window makes a session-reset job due.
struct ResetDue {
    std::int64_t resets_at = 0;
    std::string agent_id;
};

/// The agents whose window reset makes the session-reset job due at now,
/// ordered by reset time (stable, so equal times keep the target order).
std::vector<ResetDue> due_session_resets(ScheduledJob const& job, std::vector<UsageWindow> const& windows,
                                         std::int64_t now);

/// Logs "[scheduler] firing job '{}' ({}) in {}" and emits the job; a
/// failure is logged. Returns whether the event went out.
bool emit_job_due(ScheduledJob const& job, JobDueEmitter const& emit);

/// One pass at now over db (null when the application state is missing: the
/// pass is skipped with a warning). Failures are logged, never returned. A
/// claimed job whose announcement failed is released for the next pass.
void scheduler_tick(Database* db, std::int64_t now, JobDueEmitter const& emit);

/// At start: disarms the jobs missed before boot (logged when any).
void skip_jobs_missed_at_boot(Database* db, std::int64_t boot);

/// Starts the loop: 5 s after now the boot skip and the first tick, then a
/// tick 20 s after the end of each previous one. db may be null.
void spawn_scheduler_loop(TimerService& timers, std::function<Database*()> db, JobDueEmitter emit);

}  // namespace ravel
