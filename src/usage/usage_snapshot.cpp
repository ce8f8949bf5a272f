/*
 * Converts usage windows between three forms, the Claude Code stream's rate-limit record, the
 * snapshot that commands answer, and the stored account row, and writes or reads an agent's set of
 * them. Probe data enters as snapshots, is normalised on its way into rows, and comes back out of
 * the database as snapshots again. The caller passes the time in, so that all rows of one sync
 * carry the same stamp.
 */
#include "usage/usage_snapshot.h"

#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "agents/claude_code/stream_records.h"
#include "agents/claude_code/usage_windows.h"

namespace ravel::usage {

using agents::claude_code::normalize_usage_window_type;

// A NaN comes out as 100: std::min keeps its first argument when the comparison is false.
double clamp_percent(double x) { return std::max(0.0, std::min(100.0, x)); }

std::int64_t reset_seconds(double resets_at) {
    if (std::isnan(resets_at)) return 0;
    // Converting a double outside the integer's range is undefined, so both ends are caught first.
    // The literal rounds up to 2^63, one past the largest value, hence >= here. Inside the range
    // the cast drops the fraction: -1.9 gives -1.
    if (resets_at >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (resets_at <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(resets_at);
}

std::optional<UsageWindowSnapshot> snapshot_from(agents::claude_code::RateLimitInfo const& info) {
    if (!info.utilization && !info.rate_limit_type) return std::nullopt;
    UsageWindowSnapshot s;
    s.agent_id = "claude_code";
    if (info.utilization) {
        // Utilization is a fraction: 0.25 gives 25 used and 75 remaining, while 1.2 is clamped to
        // 100 and leaves 0, never a negative rest.
        s.used_percent = clamp_percent(*info.utilization * 100.0);
        s.remaining_percent = 100.0 - *s.used_percent;
    }
    if (info.rate_limit_type) {
        s.window_type = info.rate_limit_type;
        if (auto minutes = agents::claude_code::window_duration_for_type(*info.rate_limit_type))
            s.window_duration_mins = static_cast<std::uint64_t>(*minutes);
    }
    s.resets_at = info.resets_at;
    // Tested on the raw fraction, so exactly 0.7 does not warn. The status alone can raise the
    // warning, even without a utilization.
    s.warning = (info.utilization && *info.utilization > 0.7) || info.status == "allowed_warning";
    return s;
}

AccountUsageWindow account_window_from_snapshot(UsageWindowSnapshot const& s, std::int64_t now) {
    AccountUsageWindow w;
    w.agent_id = s.agent_id;
    w.scope_id = s.scope_id;
    w.window_type = normalize_usage_window_type(s.window_type.value_or("usage"));
    // Capped before the cast, as a larger unsigned value would turn negative in the signed column
    // type.
    if (s.window_duration_mins)
        w.window_duration_mins = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*s.window_duration_mins, std::numeric_limits<std::int64_t>::max()));
    w.window_label = s.window_label;
    w.used_percent = s.used_percent;
    w.remaining_percent = s.remaining_percent;
    w.resets_at = s.resets_at;
    w.credits_balance = s.credits_balance;
    w.credits_unlimited = s.credits_unlimited;
    w.plan_type = s.plan_type;
    w.warning = s.warning;
    w.updated_at = now;
    return w;
}

UsageWindowSnapshot snapshot_from_account_window(AccountUsageWindow const& row) {
    UsageWindowSnapshot s;
    s.agent_id = row.agent_id;
    s.scope_id = row.scope_id;
    s.window_type = row.window_type;
    s.window_label = row.window_label;
    s.used_percent = row.used_percent;
    s.remaining_percent = row.remaining_percent;
    s.resets_at = row.resets_at;
    if (row.window_duration_mins) s.window_duration_mins = static_cast<std::uint64_t>(*row.window_duration_mins);
    s.credits_balance = row.credits_balance;
    s.credits_unlimited = row.credits_unlimited;
    s.plan_type = row.plan_type;
    s.warning = row.warning;
    s.updated_at = row.updated_at;
    return s;
}

std::expected<std::vector<UsageWindowSnapshot>, std::string> agent_snapshots_from_db(Database& db,
                                                                                    std::string_view agent_id) {
    auto rows = list_account_usage_windows(db);
    if (!rows) return std::unexpected(rows.error().message());
    std::vector<UsageWindowSnapshot> out;
    for (auto const& row : *rows)
        if (row.agent_id == agent_id) out.push_back(snapshot_from_account_window(row));
    return out;
}

void persist_snapshots_replace(Database& db, std::string_view agent_id,
                               std::vector<UsageWindowSnapshot> const& snapshots, std::int64_t now) {
    // Reset rows need both a type and a reset time; the account rows further down take every
    // snapshot. A failed write is logged and the loop goes on.
    for (auto const& s : snapshots) {
        if (!s.window_type || !s.resets_at) continue;
        std::string type = normalize_usage_window_type(*s.window_type);
        if (auto stored = upsert_usage_window(db, agent_id, type, reset_seconds(*s.resets_at), now); !stored)
            spdlog::warn("[usage-sync] persist failed for {}/{}: {}", agent_id, type, stored.error().message());
    }
    // An empty list would replace the agent's set with nothing, which is why store_or_keep does
    // not call this function for one.
    std::vector<AccountUsageWindow> rows;
    for (auto const& s : snapshots) rows.push_back(account_window_from_snapshot(s, now));
    if (auto replaced = replace_account_usage_windows(db, agent_id, rows); !replaced)
        spdlog::warn("[usage-sync] account usage replace failed for {}: {}", agent_id, replaced.error().message());
}

}  // namespace ravel::usage
