// The two usage-window stores: the reset time of each agent's usage windows
// (usage_windows) and the account usage windows with their figures
// (account_usage_windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// Stores a window's reset time (seconds since the Unix epoch); a stored
/// reset time never moves back. Errors: "Lock poisoned: {}",
/// "Upsert usage_window: {}".
Result<void> upsert_usage_window(Database& db, std::string_view agent_id, std::string_view window_type,
                                 std::int64_t resets_at, std::int64_t updated_at);

/// One report of an account usage window, a field per column.
struct AccountUsageWindow {
    std::string agent_id;
    std::optional<std::string> scope_id;  ///< absent or blank: stored as ""
    std::string window_type;
    std::optional<std::int64_t> window_duration_mins;  ///< absent: resolved from the stored rows
    std::optional<std::string> window_label;
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    std::optional<double> resets_at;  ///< seconds since the Unix epoch
    std::optional<std::string> credits_balance;
    std::optional<bool> credits_unlimited;
    std::optional<std::string> plan_type;
    bool warning = false;
    std::int64_t updated_at = 0;  ///< seconds since the Unix epoch
};

/// Inserts the window or merges it into its row. An absent length becomes
/// the one length already stored for the agent, scope and type, or -1. A
/// report whose reset lies more than 60 s before the stored one is ignored;
/// one more than 60 s after it starts a new window (its figures replace the
/// stored ones); otherwise the used percent never goes down, the remaining
/// percent never goes up, absent values keep the stored ones and the warning
/// stays once set. Errors: "Lock poisoned: {}", "Resolve
/// account_usage_window duration: {}", "Upsert account_usage_window: {}".
Result<void> upsert_account_usage_window(Database& db, AccountUsageWindow const& window);

/// Every account window, by agent, scope, length (unknown lengths first) and
/// type. A blank scope and a negative length read back as absent. Errors:
/// "Lock poisoned: {}", "Prepare account_usage_windows: {}", "Query
/// account_usage_windows: {}", "Row: {}" (no partial list).
Result<std::vector<AccountUsageWindow>> list_account_usage_windows(Database& db);

/// Makes windows the agent's whole stored set in one transaction: the
/// agent's rows are deleted, then each window is inserted (a later one of the
/// same key overwrites an earlier one; an absent length is stored as -1). No
/// merge rule applies. A failure leaves the previous rows. Errors: "Lock
/// poisoned: {}", "Begin replace tx: {}", "Clear account_usage_windows: {}",
/// "Insert account_usage_window: {}", "Commit replace tx: {}".
Result<void> replace_account_usage_windows(Database& db, std::string_view agent_id,
                                           std::vector<AccountUsageWindow> const& windows);

}  // namespace ravel
