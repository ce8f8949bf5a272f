// The API key test of the settings: one cheap authenticated read per
// provider (its model list, or OpenRouter's key description); the key is
// valid when the provider answers with a success status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agents/providers/service_endpoints.h"
#include "json/record.h"

namespace ravel::changelog::summarizer {

/// The bound of one key test request.
inline constexpr std::chrono::milliseconds kKeyTestTimeLimit{30'000};

/// The result of a key test: "detail" only when the key was not accepted.
struct KeyTestResult {
    bool ok = false;
    std::optional<std::string> detail;
};

/// Tests the key against the provider's endpoint (the model is not used).
/// Never fails: every outcome is a result.
KeyTestResult test_api_key(std::string_view provider, std::string_view api_key, std::string_view model,
                           agents::providers::ServiceEndpoints const& endpoints = {},
                           std::chrono::milliseconds time_limit = kKeyTestTimeLimit);

}  // namespace ravel::changelog::summarizer

namespace ravel::json {
template <>
struct RecordSpec<changelog::summarizer::KeyTestResult> {
    static constexpr std::string_view name = "KeyTestResult";
    static constexpr FieldSpec fields[] = {
        required<&changelog::summarizer::KeyTestResult::ok>("ok"),
        optional<&changelog::summarizer::KeyTestResult::detail>("detail").skip_if_none(),
    };
};
}  // namespace ravel::json
