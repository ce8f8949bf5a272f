/*
 * Turns the outcome of one provider call into a log row, priced from the settings, and inserts
 * that row into the database. Building the row does not touch the database, and a failed insert
 * ends in the error log.
 */
#include "usage/api_log/provider_call_log.h"

#include <spdlog/spdlog.h>

#include "core/random.h"
#include "core/time_format.h"
#include "settings/app_settings.h"

namespace ravel {

ApiCallRecord provider_call_record(AppSettings const& settings, std::string_view correlation_id,
                                   std::string_view provider, std::string_view model,
                                   ProviderCallOutcome const& outcome) {
    ApiCallRecord record;
    record.id = uuid_v4();
    record.timestamp = rfc3339_utc();
    record.provider = std::string(provider);
    record.model = std::string(model);
    record.session_id = std::string(correlation_id);
    // A failed call keeps the record's initial token counts even when the outcome carries some,
    // and the cost below is worked out from those.
    if (!outcome.error) {
        record.input_tokens = outcome.input_tokens;
        record.output_tokens = outcome.output_tokens;
    }
    // A zero cost of a priced model is a price, not a missing one.
    if (auto price = settings.model_pricing.find(record.model); price != settings.model_pricing.end()) {
        // Prices are per million tokens: 200,000 input at 3.0 and 10,000 output at 15.0 cost 0.6 +
        // 0.15 = 0.75. The floating-point divisor keeps counts below a million from becoming 0.
        record.cost_usd = record.input_tokens / 1'000'000.0 * price->second.input +
                          record.output_tokens / 1'000'000.0 * price->second.output;
        record.cost_usd_known = true;
    }
    record.outcome = outcome.error ? "error" : "ok";
    record.error_message = outcome.error;
    return record;
}

void log_provider_api_call(Database& db, AppSettings const& settings, std::string_view correlation_id,
                           std::string_view provider, std::string_view model, ProviderCallOutcome const& outcome,
                           std::string_view log_prefix) {
    auto record = provider_call_record(settings, correlation_id, provider, model, outcome);
    if (auto written = insert_api_call(db, record); !written)
        spdlog::error("{}: {}", log_prefix, written.error().message());
}

}  // namespace ravel
