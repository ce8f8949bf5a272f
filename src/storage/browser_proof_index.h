// The database index of browser-proof runs and findings (tables
// browser_proof_runs and browser_proof_findings), read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"

namespace ravel {

class Database;

/// One row of the run index.
struct BpRunSummary {
    std::string id;
    std::string environment;
    std::string run_type;
    std::string status;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> commit_hash;
    Json summary;  ///< summary_json parsed; null when it does not parse
};

/// One row of the finding index.
struct BpFindingSummary {
    std::string id;
    std::string journey_id;
    std::string environment;
    std::string severity;
    std::string status;
    std::string first_detected;
    std::string last_seen;
    std::optional<std::string> commit_hash;
    std::optional<std::string> session_id;
    Json summary;  ///< summary_json parsed; null when it does not parse
};

/// The two listings of the index, each under the database lock.
class BrowserProofIndex {
public:
    explicit BrowserProofIndex(Database& db) : db_(db) {}

    /// The project's runs (exact path match), newest started_at first, rows
    /// without one last.
    Result<std::vector<BpRunSummary>> list_bp_runs(std::string_view project_path);

    /// The project's findings by severity rank (blocking, high, medium, low,
    /// any other text), then newest last_seen first.
    Result<std::vector<BpFindingSummary>> list_bp_findings(std::string_view project_path);

private:
    Database& db_;
};

}  // namespace ravel
