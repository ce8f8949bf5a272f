// Scheduled agent jobs (table scheduled_jobs) as the job scheduler uses them:
// the atomic claim of due jobs, the skip of runs missed while the application
// was closed, re-arming, and the known usage-window resets (usage_windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace ravel {

class Database;

/// One scheduled job. Times are Unix seconds.
struct ScheduledJob {
    std::string id;
    std::string project_path;
    std::string name;
    std::string query;
    std::string agent_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool enabled = false;
    std::string kind;  ///< "session_reset" jobs follow usage windows
    std::optional<std::string> time_of_day;
    std::optional<std::string> days_of_week;
    std::optional<std::int64_t> run_at;
    std::optional<std::int64_t> interval_minutes;
    std::optional<std::int64_t> next_run_at;  ///< when due; none = not armed
    std::optional<std::int64_t> last_run_at;
    std::optional<std::string> last_status;
    std::optional<std::string> task_ids;
    std::string job_type = "standard";
    bool parallel_tasks = false;
    std::string reset_target = "job_agent";
    bool continue_until_done = true;
    std::int64_t chain_part = 0;
    std::optional<std::string> target_session_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// One run of a scheduled job. Times are whatever the recorder writes.
struct ScheduledJobRun {
    std::string id;
    std::string job_id;
    std::string project_path;
    std::string job_name;
    std::optional<std::string> session_id;
    std::string status;
    std::string outcome;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;
    std::string report;
    std::int64_t part_number = 1;
    std::string ended_reason;
    std::string tasks_completed;
};

/// The known next reset of one usage window of an agent.
struct UsageWindow {
    std::string agent_id;
    std::string window_type;
    std::int64_t resets_at = 0;
    std::int64_t updated_at = 0;
};

/// The scheduled-job and usage-window methods the scheduler needs. Every
/// method holds the database lock for all of its statements.
class ScheduledJobStore {
public:
    explicit ScheduledJobStore(Database& db) : db_(db) {}

    /// Every job, oldest created first.
    Result<std::vector<ScheduledJob>> list_scheduled_jobs();
    /// In one transaction: selects the enabled jobs other than session_reset
    /// whose next run is set and not later than now, clears their next run and
    /// returns them as selected (next run still set). A failure rolls back.
    Result<std::vector<ScheduledJob>> claim_due_scheduled_jobs(std::int64_t now);
    /// Gives a claimed job its next run back, unless something armed or
    /// disarmed it since; true when the job was released.
    Result<bool> release_scheduled_job_claim(std::string_view id, std::int64_t next_run_at);
    /// Disarms the enabled jobs (not session_reset, chain part 0, not
    /// auto_continue) due before cutoff; returns how many.
    Result<std::int64_t> skip_stale_scheduled_jobs(std::int64_t cutoff);
    /// Sets next_run_at (none disarms), last_run_at and last_status when given,
    /// and updated_at.
    Result<void> set_scheduled_job_next_run(std::string_view id, std::optional<std::int64_t> next_run_at,
                                            std::optional<std::int64_t> last_run_at,
                                            std::optional<std::string_view> last_status, std::int64_t updated_at);
    /// Inserts the job, or overwrites every column but id and created_at.
    Result<void> upsert_scheduled_job(ScheduledJob const& job);
    /// Deletes the job row (its runs stay); a missing id is no error.
    Result<void> delete_scheduled_job(std::string_view id);
    /// Sets enabled, next_run_at (none disarms) and updated_at.
    Result<void> set_scheduled_job_enabled(std::string_view id, bool enabled, std::optional<std::int64_t> next_run_at,
                                           std::int64_t updated_at);
    /// Inserts a run; a run id already stored keeps its job, project, job
    /// name and start, and takes every other value.
    Result<void> insert_scheduled_job_run(ScheduledJobRun const& run);
    /// Deletes every run of a job.
    Result<void> delete_scheduled_job_runs(std::string_view job_id);
    /// The runs of one job, or of every job when none, newest start first.
    Result<std::vector<ScheduledJobRun>> list_scheduled_job_runs(std::optional<std::string_view> job_id);
    /// Every usage window, by agent then window type.
    Result<std::vector<UsageWindow>> list_usage_windows();

private:
    Database& db_;
};

namespace json {
template <>
struct RecordSpec<ScheduledJob> {
    static constexpr std::string_view name = "ScheduledJob";
    static constexpr FieldSpec fields[] = {
        required<&ScheduledJob::id>("id"),
        required<&ScheduledJob::project_path>("projectPath"),
        required<&ScheduledJob::name>("name"),
        required<&ScheduledJob::query>("query"),
        required<&ScheduledJob::agent_id>("agentId"),
        optional<&ScheduledJob::model>("model"),
        optional<&ScheduledJob::effort>("effort"),
        required<&ScheduledJob::enabled>("enabled"),
        required<&ScheduledJob::kind>("kind"),
        optional<&ScheduledJob::time_of_day>("timeOfDay"),
        optional<&ScheduledJob::days_of_week>("daysOfWeek"),
        optional<&ScheduledJob::run_at>("runAt"),
        optional<&ScheduledJob::interval_minutes>("intervalMinutes"),
        optional<&ScheduledJob::next_run_at>("nextRunAt"),
        optional<&ScheduledJob::last_run_at>("lastRunAt"),
        optional<&ScheduledJob::last_status>("lastStatus"),
        optional<&ScheduledJob::task_ids>("taskIds"),
        optional<&ScheduledJob::job_type>("jobType"),
        optional<&ScheduledJob::parallel_tasks>("parallelTasks"),
        optional<&ScheduledJob::reset_target>("resetTarget"),
        optional<&ScheduledJob::continue_until_done>("continueUntilDone"),
        optional<&ScheduledJob::chain_part>("chainPart"),
        optional<&ScheduledJob::target_session_id>("targetSessionId"),
        required<&ScheduledJob::created_at>("createdAt"),
        required<&ScheduledJob::updated_at>("updatedAt"),
    };
};
template <>
struct RecordSpec<ScheduledJobRun> {
    static constexpr std::string_view name = "ScheduledJobRun";
    static constexpr FieldSpec fields[] = {
        required<&ScheduledJobRun::id>("id"),
        required<&ScheduledJobRun::job_id>("jobId"),
        required<&ScheduledJobRun::project_path>("projectPath"),
        required<&ScheduledJobRun::job_name>("jobName"),
        optional<&ScheduledJobRun::session_id>("sessionId"),
        required<&ScheduledJobRun::status>("status"),
        required<&ScheduledJobRun::outcome>("outcome"),
        required<&ScheduledJobRun::started_at>("startedAt"),
        optional<&ScheduledJobRun::finished_at>("finishedAt"),
        optional<&ScheduledJobRun::report>("report"),
        optional<&ScheduledJobRun::part_number>("partNumber"),
        optional<&ScheduledJobRun::ended_reason>("endedReason"),
        optional<&ScheduledJobRun::tasks_completed>("tasksCompleted"),
    };
};
template <>
struct RecordSpec<UsageWindow> {
    static constexpr std::string_view name = "UsageWindow";
    static constexpr FieldSpec fields[] = {
        required<&UsageWindow::agent_id>("agentId"),
        required<&UsageWindow::window_type>("windowType"),
        required<&UsageWindow::resets_at>("resetsAt"),
        required<&UsageWindow::updated_at>("updatedAt"),
    };
};
}  // namespace json

}  // namespace ravel
