// The Codex rate-limits probe: the app-server's initialize handshake, then
// one "account/rateLimits/read" request; the answer's records and the
// conversion of a rate-limit bucket into snapshots.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usage/probe_process.h"
#include "usage/usage_snapshot.h"

namespace ravel::usage {

/// One window of a bucket.
struct CodexRateLimitWindow {
    std::optional<double> used_percent;
    std::optional<std::uint64_t> window_duration_mins;
    std::optional<double> resets_at;
};

/// The account's credits.
struct CodexCreditsSnapshot {
    std::optional<bool> unlimited;
    std::optional<std::string> balance;
};

/// One rate-limit bucket.
struct CodexRateLimitSnapshot {
    std::optional<std::string> limit_id;
    std::optional<std::string> limit_name;
    std::optional<CodexRateLimitWindow> primary;
    std::optional<CodexRateLimitWindow> secondary;
    std::optional<std::string> plan_type;
    std::optional<CodexCreditsSnapshot> credits;
};

/// The answer of the rate-limits request.
struct CodexRateLimitsResponse {
    std::optional<CodexRateLimitSnapshot> rate_limits;
    std::optional<std::map<std::string, CodexRateLimitSnapshot>> rate_limits_by_limit_id;  ///< sorted by key
};

/// The exchange: initialize, initialized, account/rateLimits/read.
std::expected<CodexRateLimitsResponse, std::string> run_codex_rate_limits_probe(ProbeIo& io);

/// The primary window's snapshot, then the secondary's.
std::vector<UsageWindowSnapshot> snapshots_from_codex_bucket(CodexRateLimitSnapshot const& bucket,
                                                             std::optional<std::string> const& fallback_limit_id,
                                                             std::int64_t now);

/// The buckets by limit id in key order when there are any, else the single
/// bucket, else nothing.
std::vector<UsageWindowSnapshot> snapshots_from_codex(CodexRateLimitsResponse const& response, std::int64_t now);

}  // namespace ravel::usage
