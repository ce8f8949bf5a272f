// Small readers and mergers of Codex notification values shared by the
// translation handlers: error codes, rate-limit patches, numbers as text and
// string arrays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace ravel::agents::codex {

/// The error code of an error object's "codexErrorInfo": the text itself,
/// its string "type", or the name of its first member.
std::optional<std::string> codex_error_info_code(Json const& error);

/// True when the code is present and equals name ignoring ASCII case.
bool codex_error_code_is(std::optional<std::string> const& code, std::string_view name);

/// Merges a sparse rate-limit patch into target in place: nulls keep what is
/// known, except the top-level "primary", "secondary" and
/// "rateLimitReachedType", which they clear; objects merge member by member.
void merge_sparse_rate_limit_value(Json& target, Json const& patch, std::optional<std::string_view> parent_key);

/// The member as a double when it is a JSON number.
std::optional<double> number_field(Json const& value, std::string_view key);

/// A string's text, or a number in shortest decimal form without exponent.
std::optional<std::string> value_to_string(Json const& value);

/// The string elements of an array, in order; an absent member, a non-array
/// or an array without strings gives an empty list.
std::vector<std::string> string_elements(Json const* array);

}  // namespace ravel::agents::codex
