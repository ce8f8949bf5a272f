/*
 * Builds the status and diagnostics records of a workspace and writes them as JSON. A provider's
 * result becomes a SourceStatus, record_source keeps one such entry per source id, and
 * degraded_source_ids and capability_mode derive summary values from sources and coverage. The
 * to_json overloads nest: the status and diagnostics writers call the smaller ones for their
 * parts. The functions keep no state of their own, so a caller that shares a source list between
 * threads must guard it.
 */
#include "project_context/status_records.h"

#include <algorithm>
#include <array>

#include "json/json.h"
#include "process/redaction.h"

namespace ravel::project_context {

namespace {

Json optional_text(std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// The enumerator's number is the index into the table, so the texts must stand in the order of
// ProjectContextState: Updating is 3 and gives "updating". A new state needs its text at the same
// position.
std::string_view project_context_state_text(ProjectContextState state) {
    static constexpr std::array<std::string_view, 7> kTexts = {"off",     "building", "ready",      "updating",
                                                               "partial", "stale",    "unavailable"};
    return kTexts[static_cast<std::size_t>(state)];
}

SourceStatus SourceStatus::from_result(ProviderResult const& result, std::string last_run_at) {
    SourceStatus status;
    status.id = result.provider_id;
    // A run that is incomplete but not Unavailable still counts as healthy; how complete it was
    // shows in the completion field.
    status.healthy = result.completion != CompletionState::Unavailable;
    status.capability = result.capability;
    status.completion = result.completion;
    status.last_run_at = std::move(last_run_at);
    for (auto const& diagnostic : result.diagnostics) {
        // Just the first diagnostic that is not "info" is kept, in the provider's order and not by
        // severity. With "info", "warning", "error" the warning becomes the message; with "info"
        // alone the message stays absent.
        if (diagnostic.level == "info") continue;
        // The text ends up in JSON for the front end, so it is masked before it is stored.
        status.message = redact_secrets(diagnostic.message);
        break;
    }
    return status;
}

// An entry of a known id is overwritten whole, so a message from an earlier run disappears when
// the new run has none.
void record_source(std::vector<SourceStatus>& sources, SourceStatus entry) {
    auto same = std::find_if(sources.begin(), sources.end(), [&](SourceStatus const& s) { return s.id == entry.id; });
    if (same != sources.end())
        *same = std::move(entry);
    else
        sources.push_back(std::move(entry));
    // Sorting after an append moves the new entry to its place: "a", "c" plus "b" becomes "a",
    // "b", "c". The order then depends on the ids and not on which provider finished first.
    std::stable_sort(sources.begin(), sources.end(),
                     [](SourceStatus const& a, SourceStatus const& b) { return a.id < b.id; });
}

// Just the identity fields and the state are set; counts, coverage and sources keep their empty
// defaults. The state must be set here, because a default record says Building.
ProjectContextStatus ProjectContextStatus::disabled(ProjectDescriptor const& descriptor) {
    ProjectContextStatus status;
    status.project_key = descriptor.project_key;
    status.workspace_key = descriptor.workspace_key;
    status.project_path = descriptor.project_path;
    status.workspace_path = descriptor.workspace_path;
    status.is_git = descriptor.is_git_repository;
    status.state = ProjectContextState::Off;
    return status;
}

ProjectContextStatus ProjectContextStatus::unresolved(std::string project_path,
                                                      std::optional<std::string> workspace_path) {
    ProjectContextStatus status;
    // Without a workspace path the project path stands in for it. This copy must come before the
    // next line moves project_path away, or the workspace path could end up empty.
    status.workspace_path = workspace_path ? std::move(*workspace_path) : project_path;
    status.project_path = std::move(project_path);
    status.state = ProjectContextState::Unavailable;
    status.last_error_class = ErrorClass::Identity;
    return status;
}

std::vector<std::string> degraded_source_ids(std::vector<SourceStatus> const& sources) {
    std::vector<std::string> ids;
    for (auto const& source : sources)
        if (!source.healthy) ids.push_back(source.id);
    return ids;
}

// The strongest kind wins: with both syntax and semantic set the answer is Semantic. Generic is
// also the answer when no coverage flag is set at all.
CapabilityLevel capability_mode(CoverageStatus const& coverage) {
    if (coverage.semantic) return CapabilityLevel::Semantic;
    if (coverage.syntax) return CapabilityLevel::Syntax;
    return CapabilityLevel::Generic;
}

Json to_json(CoverageStatus const& c) {
    Json out = Json::object();
    out["generic"] = c.generic;
    out["syntax"] = c.syntax;
    out["semantic"] = c.semantic;
    out["git"] = c.git;
    out["documentation"] = c.documentation;
    out["recall"] = c.recall;
    out["agentObservations"] = c.agent_observations;
    return out;
}

Json to_json(SourceStatus const& s) {
    Json out = Json::object();
    out["id"] = s.id;
    out["healthy"] = s.healthy;
    out["capability"] = std::string(capability_level_text(s.capability));
    out["completion"] = std::string(completion_state_text(s.completion));
    out["lastRunAt"] = optional_text(s.last_run_at);
    out["message"] = optional_text(s.message);
    return out;
}

Json to_json(UsageStats const& u) {
    Json out = Json::object();
    out["packetsCompiled"] = u.packets_compiled;
    out["abstentions"] = u.abstentions;
    out["citationsUsed"] = u.citations_used;
    return out;
}

Json to_json(JobRecord const& j) {
    Json out = Json::object();
    out["jobId"] = j.job_id;
    out["kind"] = j.kind;
    out["startedAt"] = j.started_at;
    out["finishedAt"] = optional_text(j.finished_at);
    out["outcome"] = j.outcome;
    out["durationMs"] = j.duration_ms;
    out["cancelReason"] = optional_text(j.cancel_reason);
    return out;
}

Json to_json(ProjectContextStatus const& s) {
    Json out = Json::object();
    out["projectKey"] = s.project_key;
    out["workspaceKey"] = s.workspace_key;
    out["projectPath"] = s.project_path;
    out["workspacePath"] = s.workspace_path;
    out["branch"] = optional_text(s.branch);
    out["head"] = optional_text(s.head);
    out["isGit"] = s.is_git;
    out["state"] = std::string(project_context_state_text(s.state));
    out["lastSuccessAt"] = optional_text(s.last_success_at);
    out["indexedFiles"] = s.indexed_files;
    out["claimCount"] = s.claim_count;
    out["coverage"] = to_json(s.coverage);
    // The list is built apart and then moved in, so a status without sources still carries an
    // empty array and not null.
    Json sources = Json::array();
    for (auto const& source : s.sources) sources.push_back(to_json(source));
    out["sources"] = std::move(sources);
    Json degraded = Json::array();
    for (auto const& id : s.degraded_sources) degraded.push_back(id);
    out["degradedSources"] = std::move(degraded);
    out["usage30d"] = to_json(s.usage_30d);
    out["lastErrorClass"] =
        s.last_error_class ? Json(std::string(error_class_text(*s.last_error_class))) : Json(nullptr);
    out["indexGeneration"] = s.index_generation;
    out["diskBytes"] = s.disk_bytes;
    return out;
}

Json to_json(ProjectContextDiagnostics const& d) {
    Json out = Json::object();
    out["databasePath"] = d.database_path;
    out["schemaVersion"] = d.schema_version;
    out["projectKey"] = d.project_key;
    out["workspaceKey"] = d.workspace_key;
    Json jobs = Json::array();
    for (auto const& job : d.jobs) jobs.push_back(to_json(job));
    out["jobs"] = std::move(jobs);
    Json sources = Json::array();
    for (auto const& source : d.sources) sources.push_back(to_json(source));
    out["sources"] = std::move(sources);
    out["capabilityMode"] = std::string(capability_level_text(d.capability_mode));
    Json excluded = Json::array();
    // Each exclusion is written as a two-element array, so a reason "x" counted 3 times becomes
    // ["x", 3]. Unlike an object keyed by reason, this keeps the list's order and repeated
    // reasons.
    for (auto const& [reason, count] : d.excluded_counts) excluded.push_back(Json::array({reason, count}));
    out["excludedCounts"] = std::move(excluded);
    out["lastCompileLatencyMs"] = d.last_compile_latency_ms;
    out["lastAbstention"] = optional_text(d.last_abstention);
    Json history = Json::array();
    for (auto const& note : d.corruption_history) history.push_back(note);
    out["corruptionHistory"] = std::move(history);
    out["diskBytes"] = d.disk_bytes;
    return out;
}

}  // namespace ravel::project_context
