// The API call log entry of one direct call to an LLM provider's HTTP API,
// as every feature that calls a provider fills it: tokens, price from the
// settings' model prices, outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/api_log_store.h"

namespace ravel {

struct AppSettings;

/// How one provider call ended.
struct ProviderCallOutcome {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::string> error;
};

/// The log row of a call made for the session, chat or run correlation_id.
/// Its cost comes from "modelPricing" by the exact model name; the cost is
/// known exactly when the map prices the model (a cost of 0 included).
ApiCallRecord provider_call_record(AppSettings const& settings, std::string_view correlation_id,
                                   std::string_view provider, std::string_view model,
                                   ProviderCallOutcome const& outcome);

/// Writes the call's row; a failed write is logged as "{log_prefix}: {}" and
/// never fails the caller.
void log_provider_api_call(Database& db, AppSettings const& settings, std::string_view correlation_id,
                           std::string_view provider, std::string_view model, ProviderCallOutcome const& outcome,
                           std::string_view log_prefix);

}  // namespace ravel
