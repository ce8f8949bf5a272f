// Reading side of the API call log (table api_logs) and the per-agent
// session counts: the listing, the purge by age, the cost summary and the
// session-count breakdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time_format.h"

namespace ravel {

class Database;

/// One logged provider call.
struct ApiLogRow {
    std::string id;
    std::string timestamp;
    std::string provider;
    std::string model;
    std::string session_id;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    double cost_usd = 0.0;
    bool success = false;
    std::optional<std::string> error_message;
};

/// One group of the cost summary (by provider or by feature).
struct CostGroupRow {
    std::string key;  ///< the provider or the feature
    double cost = 0.0;
    std::uint32_t calls = 0;
    std::uint32_t unpriced_calls = 0;
};

/// One provider call as the log records it. The session id is written as
/// both session_id and correlation_id; success is written as outcome == "ok".
struct ApiCallRecord {
    std::string id;
    std::string timestamp;
    std::string provider;
    std::string model;
    std::string session_id;
    std::string correlation_kind = "session";  ///< session, assistant, run, project, none, unknown
    std::string feature = "unknown";
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cached_input_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    double cost_usd = 0.0;
    bool cost_usd_known = false;  ///< false: no price was known (not: free)
    std::optional<std::string> pricing_source;
    std::string outcome = "ok";  ///< ok, error, timeout, cancelled, dropped, partial
    std::string billing = "api_key";  ///< api_key or subscription
    std::optional<std::int64_t> latency_ms;
    std::optional<std::int64_t> http_status;
    std::optional<std::string> request_id;
    std::optional<std::string> error_message;
};

/// Writes one row of the log ("Insert api_log failed: {}").
Result<void> insert_api_call(Database& db, ApiCallRecord const& record);

/// The cost summary over the whole log.
struct ApiCostSummaryRows {
    double total_cost = 0.0;
    std::uint32_t total_calls = 0;
    std::uint32_t unpriced_calls = 0;
    std::uint32_t subscription_calls = 0;
    std::vector<std::string> unpriced_models;
    std::optional<std::string> oldest_retained;
    std::vector<CostGroupRow> by_provider;
    std::vector<CostGroupRow> by_feature;
};

/// Sessions created by one agent since a cut-off.
struct AgentUsageRow {
    std::string agent_id;
    std::uint32_t session_count = 0;
};

/// The RFC 3339 text of now minus days x 86,400 s; a cut-off before year 0
/// is clamped to the start of year 0 (it then precedes every stored time).
std::string days_before_cutoff(SystemTime now, std::int64_t days);

/// Queries over api_logs and sessions; each method holds the database lock
/// for all of its statements.
class ApiLogStore {
public:
    explicit ApiLogStore(Database& db) : db_(db) {}

    /// Every row, newest timestamp first.
    Result<std::vector<ApiLogRow>> list_api_logs();
    /// Deletes the rows stamped before now minus max_age_days; returns how many.
    Result<std::uint32_t> delete_old_api_logs(std::uint32_t max_age_days, SystemTime now = std::chrono::system_clock::now());
    Result<ApiCostSummaryRows> get_api_cost_summary();
    /// Session counts per agent since now minus days (negative counts as 0).
    Result<std::vector<AgentUsageRow>> agent_usage_breakdown(std::int64_t days,
                                                             SystemTime now = std::chrono::system_clock::now());

private:
    Database& db_;
};

}  // namespace ravel
