// The records of the project-context status and diagnostics views, written
// to the front end as compact JSON objects (every key always present, absent
// values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_fwd.h"
#include "project_context/model.h"
#include "project_context/session_runtime.h"

namespace ravel::project_context {

/// The overall state of project context for a workspace.
enum class ProjectContextState : std::uint8_t { Off, Building, Ready, Updating, Partial, Stale, Unavailable };

/// Which kinds of evidence the workspace's worker has received.
struct CoverageStatus {
    bool generic = false;
    bool syntax = false;
    bool semantic = false;
    bool git = false;
    bool documentation = false;
    bool recall = false;
    bool agent_observations = false;
};

/// The latest run of one evidence source.
struct SourceStatus {
    std::string id;
    bool healthy = false;
    CapabilityLevel capability = CapabilityLevel::Generic;
    CompletionState completion = CompletionState::Unavailable;
    std::optional<std::string> last_run_at;
    std::optional<std::string> message;

    /// The entry of a provider run taken in at last_run_at: healthy unless
    /// unavailable, the first diagnostic above "info" as message (masked).
    static SourceStatus from_result(ProviderResult const& result, std::string last_run_at);
};

/// Stores a source's latest run in a worker status's list: replaces the
/// entry of the same id in place, else appends it; the list stays sorted by
/// id (byte order, stable).
void record_source(std::vector<SourceStatus>& sources, SourceStatus entry);

/// Usage over the last 30 days.
struct UsageStats {
    std::uint32_t packets_compiled = 0;
    std::uint32_t abstentions = 0;
    std::uint32_t citations_used = 0;

    bool operator==(UsageStats const&) const = default;
};

/// One job of the project-context worker.
struct JobRecord {
    std::string job_id;
    std::string kind;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::string outcome;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> cancel_reason;

    bool operator==(JobRecord const&) const = default;
};

/// The status of project context for one project and workspace.
struct ProjectContextStatus {
    std::string project_key;
    std::string workspace_key;
    std::string project_path;
    std::string workspace_path;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    bool is_git = false;
    ProjectContextState state = ProjectContextState::Building;
    std::optional<std::string> last_success_at;
    std::uint32_t indexed_files = 0;
    std::uint32_t claim_count = 0;
    CoverageStatus coverage;
    std::vector<SourceStatus> sources;
    std::vector<std::string> degraded_sources;
    UsageStats usage_30d;
    std::optional<ErrorClass> last_error_class;
    std::int64_t index_generation = 0;
    std::uint64_t disk_bytes = 0;

    /// The status of a project whose project context is switched off.
    static ProjectContextStatus disabled(ProjectDescriptor const& descriptor);
    /// The status of a request whose project cannot be resolved.
    static ProjectContextStatus unresolved(std::string project_path, std::optional<std::string> workspace_path);
};

/// The ids of the sources that are not healthy, in their order.
std::vector<std::string> degraded_source_ids(std::vector<SourceStatus> const& sources);

/// The detailed view of one project and workspace.
struct ProjectContextDiagnostics {
    std::string database_path;
    std::uint32_t schema_version = 4;
    std::string project_key;
    std::string workspace_key;
    std::vector<JobRecord> jobs;
    std::vector<SourceStatus> sources;
    CapabilityLevel capability_mode = CapabilityLevel::Generic;
    std::vector<std::pair<std::string, std::uint64_t>> excluded_counts;
    std::uint64_t last_compile_latency_ms = 0;
    std::optional<std::string> last_abstention;
    std::vector<std::string> corruption_history;
    std::uint64_t disk_bytes = 0;
};

/// "semantic" with semantic coverage, else "syntax" with syntax, else "generic".
CapabilityLevel capability_mode(CoverageStatus const& coverage);

/// "off", "building", ... as JSON writes the state.
std::string_view project_context_state_text(ProjectContextState state);

Json to_json(CoverageStatus const& coverage);
Json to_json(SourceStatus const& source);
Json to_json(UsageStats const& usage);
Json to_json(JobRecord const& job);
Json to_json(ProjectContextStatus const& status);
Json to_json(ProjectContextDiagnostics const& diagnostics);

}  // namespace ravel::project_context
