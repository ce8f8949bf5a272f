// How the Codex runtime reads the app-server's JSON: a string member counts
// only when it is a JSON string, a count only when it is a non-negative
// integer, a number is any JSON number; lookups on a non-object find nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace ravel::agents::codex {

/// The member, or null when value is no object or lacks it.
Json const* member(Json const& value, std::string_view key);
std::optional<std::string> string_member(Json const& value, std::string_view key);
std::optional<std::uint64_t> count_member(Json const& value, std::string_view key);
std::optional<double> number_member(Json const& value, std::string_view key);
std::optional<bool> bool_member(Json const& value, std::string_view key);
/// The member's value unchanged, or null when absent.
Json copy_member(Json const& value, std::string_view key);

}  // namespace ravel::agents::codex
