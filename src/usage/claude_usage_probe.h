// The two Claude Code usage probes: the get_usage control request of a short
// stream-json conversation, and the one-turn wake run whose stream carries
// rate-limit events; the get_usage answer's records and their conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/claude_code/stream_records.h"
#include "usage/probe_process.h"
#include "usage/usage_snapshot.h"

namespace ravel::usage {

/// A named window of the get_usage answer.
struct GetUsageNamedWindow {
    std::optional<double> utilization;  ///< percent
    std::optional<std::string> resets_at;
};

struct GetUsageScopeModel {
    std::optional<std::string> display_name;
};

struct GetUsageLimitScope {
    std::optional<GetUsageScopeModel> model;
};

/// One limit of the get_usage answer.
struct GetUsageLimit {
    std::optional<std::string> kind;
    std::optional<double> percent;
    std::optional<std::string> severity;
    std::optional<std::string> resets_at;
    std::optional<GetUsageLimitScope> scope;
};

/// The rate limits of the get_usage answer.
struct GetUsageRateLimits {
    std::vector<GetUsageLimit> limits;
    std::optional<GetUsageNamedWindow> five_hour;
    std::optional<GetUsageNamedWindow> seven_day;
};

/// The CLI does not know the get_usage request.
struct GetUsageUnsupported {};

/// The get_usage probe's outcome.
using GetUsageProbe = std::variant<GetUsageRateLimits, GetUsageUnsupported>;

/// The get_usage exchange: initialize, then get_usage.
std::expected<GetUsageProbe, std::string> run_get_usage_probe(ProbeIo& io);

/// The wake-turn stream reader: the rate-limit records up to "result" or the
/// end of the stream.
std::expected<std::vector<agents::claude_code::RateLimitInfo>, std::string> run_usage_probe(ProbeIo& io);

/// The snapshots of a get_usage answer: its limits when any has a kind, else
/// its named windows.
std::vector<UsageWindowSnapshot> snapshots_from_get_usage(GetUsageRateLimits const& limits, std::int64_t now);

/// An RFC 3339 time as Unix seconds kept to whole milliseconds.
std::optional<double> rfc3339_seconds(std::string_view text);

}  // namespace ravel::usage
