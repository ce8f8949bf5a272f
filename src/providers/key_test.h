// The API key test of the settings: one cheap authenticated read per
// provider (its model list, or OpenRouter's key description); the key is
// valid when the provider answers with a success status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "providers/service_endpoints.h"

namespace ravel::providers {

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
                           ServiceEndpoints const& endpoints = {},
                           std::chrono::milliseconds time_limit = kKeyTestTimeLimit);

}  // namespace ravel::providers

namespace ravel::json {
template <>
struct RecordSpec<providers::KeyTestResult> {
    static constexpr std::string_view name = "KeyTestResult";
    static constexpr FieldSpec fields[] = {
        required<&providers::KeyTestResult::ok>("ok"),
        optional<&providers::KeyTestResult::detail>("detail").skip_if_none(),
    };
};
}  // namespace ravel::json
