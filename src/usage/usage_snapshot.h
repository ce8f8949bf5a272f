// UsageWindowSnapshot: one usage window of an agent's account as every probe
// conversion produces it and both usage commands answer it, its conversions
// to and from the stored account row, and the two storing policies of a
// sync (replace an agent's windows; read them back).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/usage_window_store.h"

namespace ravel {
class Database;
namespace agents::claude_code {
struct RateLimitInfo;
}
}  // namespace ravel

namespace ravel::usage {

/// One usage window of an agent's account.
struct UsageWindowSnapshot {
    std::string agent_id;
    std::optional<std::string> scope_id;
    std::optional<std::string> window_type;
    std::optional<std::string> window_label;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<double> resets_at;  ///< Unix seconds
    std::optional<std::uint64_t> window_duration_mins;
    std::optional<std::string> credits_balance;
    std::optional<bool> credits_unlimited;
    std::optional<std::string> plan_type;
    bool warning = false;
    std::optional<std::int64_t> updated_at;  ///< absent until stored

    bool operator==(UsageWindowSnapshot const&) const = default;
};

/// x clamped to 0..100.
double clamp_percent(double x);

/// A reset time as whole seconds: truncated toward zero, saturated at the
/// limits, 0 for a value that is not a number.
std::int64_t reset_seconds(double resets_at);

/// The snapshot of one rate-limit record of the Claude Code stream; none
/// without utilization and without a window type.
std::optional<UsageWindowSnapshot> snapshot_from(agents::claude_code::RateLimitInfo const& info);

/// The stored row of a snapshot: the type normalised ("usage" when absent),
/// updated at now.
AccountUsageWindow account_window_from_snapshot(UsageWindowSnapshot const& snapshot, std::int64_t now);

/// The snapshot answered for a stored row.
UsageWindowSnapshot snapshot_from_account_window(AccountUsageWindow const& row);

/// The agent's stored windows, in listing order; the storage error's text.
std::expected<std::vector<UsageWindowSnapshot>, std::string> agent_snapshots_from_db(Database& db,
                                                                                    std::string_view agent_id);

/// Stores a probe's complete answer: a reset row per typed, timed window,
/// then the agent's whole account set replaced. Failures are logged only.
void persist_snapshots_replace(Database& db, std::string_view agent_id,
                               std::vector<UsageWindowSnapshot> const& snapshots, std::int64_t now);

}  // namespace ravel::usage
