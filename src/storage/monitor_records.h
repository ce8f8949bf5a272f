// The records of production log monitoring: configurations, sources, read
// positions, findings, scan runs and source health, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel {

/// The monitoring configuration of one project.
struct MonitorConfig {
    std::string project_path;
    bool enabled = true;
    std::string git_repo_url;
    std::string report_branch;
    std::string triage_provider;
    std::string triage_model;
    std::string investigate_agent_id;
    std::string investigate_model;
    std::string investigate_effort;
    std::string schedule_time;
    bool auto_investigate = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// One monitored log source of a project.
struct MonitorSource {
    std::string id;
    std::string project_path;
    std::string environment;  ///< "dev", "staging" or "prod"
    std::string source_type;  ///< "file", "render" or "command"
    std::string label;
    std::string config_json;
    std::string secret_ref;  ///< key in the monitor secret store, or empty
    bool has_secret = false;  ///< derived from secret_ref on every read
    std::string env_url;
    bool enabled = true;
    std::string error_patterns;  ///< JSON array text
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// A configuration with its sources (by environment, then creation).
struct MonitorConfigBundle {
    MonitorConfig config;
    std::vector<MonitorSource> sources;
};

/// One grouped finding: at most one per project and fingerprint.
struct MonitorFinding {
    std::string id;
    std::string project_path;
    std::string source_id;
    std::string environment;
    std::string fingerprint;
    std::string severity;
    std::string title;
    std::string sample;
    std::int64_t occurrences = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    std::string status;
    std::string diagnosis;
    std::string session_id;
    std::string fix_branch;
    std::int64_t regressed_count = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// One scan of one project.
struct MonitorRun {
    std::string id;
    std::string project_path;
    std::string trigger;
    std::string status;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;
    std::int64_t sources_total = 0;
    std::int64_t sources_failed = 0;
    std::int64_t events_scanned = 0;
    std::int64_t findings_new = 0;
    std::int64_t findings_updated = 0;
    std::string error;
    std::string report;
};

/// The selection of the finding list; an absent field sets no condition.
struct MonitorFindingFilter {
    std::optional<std::string> project_path;
    std::optional<std::string> status;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
};

/// The read position of one item of one source.
struct MonitorWatermark {
    std::string source_id;
    std::string item_key;  ///< a file's path; empty for command and Render sources
    std::int64_t byte_offset = 0;
    std::string last_ts;  ///< time cursor of a command or Render source
    std::int64_t updated_at = 0;
    /// The device and inode of the file the offset belongs to (their bits as
    /// signed integers); none for command and Render sources and for file
    /// positions stored before they were kept.
    std::optional<std::int64_t> file_device;
    std::optional<std::int64_t> file_inode;
};

/// One observation of a finding in one scan.
struct NewMonitorEvent {
    std::string project_path;
    std::string source_id;
    std::string environment;
    std::string fingerprint;
    std::string severity;
    std::string title;
    std::string sample;
    std::int64_t count = 0;
    std::int64_t seen_at = 0;
};

/// The outcome of reading (or probing) one source in one run.
struct MonitorSourceHealth {
    std::string id;
    std::string run_id;
    std::string source_id;
    std::int64_t checked_at = 0;
    bool ok = true;
    std::string message;
    std::int64_t events = 0;
    std::int64_t latency_ms = 0;
};

namespace json {
template <>
struct RecordSpec<MonitorConfig> {
    static constexpr std::string_view name = "MonitorConfig";
    static constexpr FieldSpec fields[] = {
        required<&MonitorConfig::project_path>("projectPath"),
        required<&MonitorConfig::enabled>("enabled"),
        required<&MonitorConfig::git_repo_url>("gitRepoUrl"),
        required<&MonitorConfig::report_branch>("reportBranch"),
        required<&MonitorConfig::triage_provider>("triageProvider"),
        required<&MonitorConfig::triage_model>("triageModel"),
        required<&MonitorConfig::investigate_agent_id>("investigateAgentId"),
        required<&MonitorConfig::investigate_model>("investigateModel"),
        required<&MonitorConfig::investigate_effort>("investigateEffort"),
        required<&MonitorConfig::schedule_time>("scheduleTime"),
        required<&MonitorConfig::auto_investigate>("autoInvestigate"),
        required<&MonitorConfig::created_at>("createdAt"),
        required<&MonitorConfig::updated_at>("updatedAt"),
    };
};
template <>
struct RecordSpec<MonitorSource> {
    static constexpr std::string_view name = "MonitorSource";
    static constexpr FieldSpec fields[] = {
        required<&MonitorSource::id>("id"),
        required<&MonitorSource::project_path>("projectPath"),
        required<&MonitorSource::environment>("environment"),
        required<&MonitorSource::source_type>("sourceType"),
        required<&MonitorSource::label>("label"),
        required<&MonitorSource::config_json>("configJson"),
        optional<&MonitorSource::secret_ref>("secretRef"),
        optional<&MonitorSource::has_secret>("hasSecret"),
        required<&MonitorSource::env_url>("envUrl"),
        required<&MonitorSource::enabled>("enabled"),
        required<&MonitorSource::error_patterns>("errorPatterns"),
        required<&MonitorSource::created_at>("createdAt"),
        required<&MonitorSource::updated_at>("updatedAt"),
    };
};
template <>
struct RecordSpec<MonitorConfigBundle> {
    static constexpr std::string_view name = "MonitorConfigBundle";
    static constexpr FieldSpec fields[] = {
        required<&MonitorConfigBundle::config>("config"),
        required<&MonitorConfigBundle::sources>("sources"),
    };
};
template <>
struct RecordSpec<MonitorFinding> {
    static constexpr std::string_view name = "MonitorFinding";
    static constexpr FieldSpec fields[] = {
        required<&MonitorFinding::id>("id"),
        required<&MonitorFinding::project_path>("projectPath"),
        required<&MonitorFinding::source_id>("sourceId"),
        required<&MonitorFinding::environment>("environment"),
        required<&MonitorFinding::fingerprint>("fingerprint"),
        required<&MonitorFinding::severity>("severity"),
        required<&MonitorFinding::title>("title"),
        required<&MonitorFinding::sample>("sample"),
        required<&MonitorFinding::occurrences>("occurrences"),
        required<&MonitorFinding::first_seen>("firstSeen"),
        required<&MonitorFinding::last_seen>("lastSeen"),
        required<&MonitorFinding::status>("status"),
        required<&MonitorFinding::diagnosis>("diagnosis"),
        required<&MonitorFinding::session_id>("sessionId"),
        required<&MonitorFinding::fix_branch>("fixBranch"),
        required<&MonitorFinding::regressed_count>("regressedCount"),
        required<&MonitorFinding::created_at>("createdAt"),
        required<&MonitorFinding::updated_at>("updatedAt"),
    };
};
template <>
struct RecordSpec<MonitorRun> {
    static constexpr std::string_view name = "MonitorRun";
    static constexpr FieldSpec fields[] = {
        required<&MonitorRun::id>("id"),
        required<&MonitorRun::project_path>("projectPath"),
        required<&MonitorRun::trigger>("trigger"),
        required<&MonitorRun::status>("status"),
        required<&MonitorRun::started_at>("startedAt"),
        optional<&MonitorRun::finished_at>("finishedAt"),
        required<&MonitorRun::sources_total>("sourcesTotal"),
        required<&MonitorRun::sources_failed>("sourcesFailed"),
        required<&MonitorRun::events_scanned>("eventsScanned"),
        required<&MonitorRun::findings_new>("findingsNew"),
        required<&MonitorRun::findings_updated>("findingsUpdated"),
        required<&MonitorRun::error>("error"),
        required<&MonitorRun::report>("report"),
    };
};
template <>
struct RecordSpec<MonitorFindingFilter> {
    static constexpr std::string_view name = "MonitorFindingFilter";
    static constexpr FieldSpec fields[] = {
        optional<&MonitorFindingFilter::project_path>("projectPath"),
        optional<&MonitorFindingFilter::status>("status"),
        optional<&MonitorFindingFilter::since>("since"),
        optional<&MonitorFindingFilter::until>("until"),
    };
};
}  // namespace json

}  // namespace ravel
