// The portal-watching jobs of a cabinet: the jobs file and job log in
// "<cabinet>/.ravelthorn/", and a run of the jobs (open-case watch and
// new-case search) with its progress and finished events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/portal.h"
#include "practice/records.h"

namespace ravel::practice {

class StudioJobsState;

/// One job of the jobs file.
struct JobState {
    std::string id;
    std::string name;
    std::string description;
    bool enabled = true;
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_error;
};

/// jobs.json.
struct JobsFile {
    std::uint32_t schema_version = 0;
    std::vector<JobState> jobs;
};

/// One line of job-log.jsonl.
struct JobLogEntry {
    std::string ts;
    std::string job_id;
    std::string level;
    std::string message;
    std::optional<std::string> client_name;
    std::optional<std::string> case_number;
};

/// Which jobs a run covers.
struct RunJobsRequest {
    std::string scope;
    std::optional<std::string> job_id;
    std::optional<std::string> client_name;
    std::optional<std::string> case_slug;
};

/// Payload of "studio://job-progress".
struct JobProgressEvent {
    std::string job_id;
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    std::string message;
};

/// Payload of "studio://job-finished" and one element of a run's result.
struct JobFinishedEvent {
    std::string job_id;
    std::uint32_t changes = 0;
    std::uint32_t errors = 0;
};

/// One open case to poll.
struct OpenCaseTarget {
    std::string client_folder;
    std::string client_name;
    std::string case_slug;
    std::string case_number;
};

using ProgressSink = std::function<void(JobProgressEvent const&)>;
using FinishedSink = std::function<void(JobFinishedEvent const&)>;

Outcome<JobsFile> load_jobs_file(std::filesystem::path const& root);
Outcome<void> save_jobs_file(std::filesystem::path const& root, JobsFile const& file);
/// Appends one line; never fails.
void append_job_log(std::filesystem::path const& root, std::string_view job_id, std::string_view level,
                    std::string_view message, std::optional<std::string> client_name = std::nullopt,
                    std::optional<std::string> case_number = std::nullopt);
Outcome<std::vector<JobState>> list_jobs(std::filesystem::path const& root);
Outcome<std::vector<JobState>> set_job_enabled(std::filesystem::path const& root, std::string_view job_id,
                                               bool enabled);
void mark_job_result(JobsFile& file, std::string_view job_id, std::optional<std::string> error);
Outcome<std::vector<std::string>> jobs_to_run(JobsFile const& file, RunJobsRequest const& request,
                                              std::string_view scope);

/// Runs the request's jobs on the calling (blocking) thread. With a state,
/// every read-change-write of the cabinet's files holds its cabinet lock
/// (never across a portal call).
Outcome<std::vector<JobFinishedEvent>> run_jobs(std::filesystem::path const& root, RunJobsRequest const& request,
                                                std::shared_ptr<PortalAdapter const> adapter,
                                                ProgressSink const& progress, FinishedSink const& finished,
                                                StudioJobsState* state = nullptr);
Outcome<std::vector<OpenCaseTarget>> collect_open_cases(std::filesystem::path const& root,
                                                        RunJobsRequest const& request);
Outcome<bool> check_open_case(std::filesystem::path const& root, PortalAdapter const& adapter,
                              OpenCaseTarget const& target, StudioJobsState* state = nullptr);
Outcome<void> touch_client_job_run(std::filesystem::path const& root, std::string_view folder, std::string const& ts,
                                   bool changed, std::optional<std::string> const& latest_date);
bool opponent_matches(ClientRecord const& client, CaseSnapshot const& snapshot);

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::JobState)
RAVEL_JSON_DECLARE(ravel::practice::JobsFile)
RAVEL_JSON_DECLARE(ravel::practice::JobLogEntry)
RAVEL_JSON_DECLARE(ravel::practice::JobProgressEvent)
RAVEL_JSON_DECLARE(ravel::practice::JobFinishedEvent)
