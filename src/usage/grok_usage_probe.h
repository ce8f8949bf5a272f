// The Grok Build billing probe: the Agent Client Protocol handshake, then the
// CLI's billing extension request; the answer's records and their one
// snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "usage/probe_process.h"
#include "usage/usage_snapshot.h"

namespace ravel::usage {

/// The CLI's billing extension method.
inline constexpr std::string_view kGrokBillingMethod = "_grok/billing";

/// The current billing period.
struct GrokBillingPeriod {
    std::optional<std::string> type;
    std::optional<std::string> start;
    std::optional<std::string> end;
};

/// The account's billing configuration.
struct GrokBillingConfig {
    std::optional<double> credit_usage_percent;
    std::optional<GrokBillingPeriod> current_period;
    std::optional<std::string> billing_period_start;
    std::optional<std::string> billing_period_end;
};

/// The billing answer.
struct GrokBillingResponse {
    std::optional<GrokBillingConfig> config;
    std::optional<std::string> subscription_tier;  ///< also read as "subscriptionTier"
};

/// The ACP initialize request (id 1), declaring no capability.
Json grok_initialize_request();
/// The billing request (id 2).
Json grok_billing_request();

/// The exchange: initialize, then the billing request.
std::expected<GrokBillingResponse, std::string> run_grok_billing_probe(ProbeIo& io);

/// At most one snapshot: none without a finite credit-usage percent.
std::vector<UsageWindowSnapshot> snapshots_from_grok(GrokBillingResponse const& response, std::int64_t now);

}  // namespace ravel::usage
