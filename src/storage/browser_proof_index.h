// The read side of the browser-proof index (tables browser_proof_runs and
// browser_proof_findings), listed as it is found; nothing writes it now.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel {

class Database;

/// One indexed run; summary is null when its stored text is not JSON.
struct BrowserProofRunSummary {
    std::string id;
    std::string environment;
    std::string run_type;
    std::string status;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> commit_hash;
    Json summary;
};

/// One indexed finding; summary as for runs.
struct BrowserProofFindingSummary {
    std::string id;
    std::string journey_id;
    std::string environment;
    std::string severity;
    std::string status;
    std::string first_detected;
    std::string last_seen;
    std::optional<std::string> commit_hash;
    std::optional<std::string> session_id;
    Json summary;
};

/// A project's runs, latest start first (no start last).
Result<std::vector<BrowserProofRunSummary>> list_bp_runs(Database& db, std::string_view project_path);
/// A project's findings: blocking, high, medium, low, then any other
/// severity; within one rank the latest last_seen first.
Result<std::vector<BrowserProofFindingSummary>> list_bp_findings(Database& db, std::string_view project_path);

namespace json {
template <>
struct RecordSpec<BrowserProofRunSummary> {
    static constexpr std::string_view name = "RunSummary";
    static constexpr FieldSpec fields[] = {
        required<&BrowserProofRunSummary::id>("id"),
        required<&BrowserProofRunSummary::environment>("environment"),
        required<&BrowserProofRunSummary::run_type>("runType"),
        required<&BrowserProofRunSummary::status>("status"),
        optional<&BrowserProofRunSummary::started_at>("startedAt"),
        optional<&BrowserProofRunSummary::finished_at>("finishedAt"),
        optional<&BrowserProofRunSummary::commit_hash>("commitHash"),
        required<&BrowserProofRunSummary::summary>("summary"),
    };
};
template <>
struct RecordSpec<BrowserProofFindingSummary> {
    static constexpr std::string_view name = "FindingSummary";
    static constexpr FieldSpec fields[] = {
        required<&BrowserProofFindingSummary::id>("id"),
        required<&BrowserProofFindingSummary::journey_id>("journeyId"),
        required<&BrowserProofFindingSummary::environment>("environment"),
        required<&BrowserProofFindingSummary::severity>("severity"),
        required<&BrowserProofFindingSummary::status>("status"),
        required<&BrowserProofFindingSummary::first_detected>("firstDetected"),
        required<&BrowserProofFindingSummary::last_seen>("lastSeen"),
        optional<&BrowserProofFindingSummary::commit_hash>("commitHash"),
        optional<&BrowserProofFindingSummary::session_id>("sessionId"),
        required<&BrowserProofFindingSummary::summary>("summary"),
    };
};
}  // namespace json

}  // namespace ravel
