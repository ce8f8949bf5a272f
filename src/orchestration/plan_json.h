// The JSON reading every orchestration check shares: equality as plans,
// policies and budgets are compared (objects as unordered key sets, arrays in
// order, strings byte for byte, and numbers equal only within one kind —
// non-negative integer, negative integer, float — so 1 and 1.0 differ;
// nlohmann's own == is not this), number kinds and member lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_fwd.h"

namespace ravel::orchestration {

/// The largest integer a durable (signed 64-bit) column holds.
inline constexpr std::uint64_t kMaxDurableInteger = 9'223'372'036'854'775'807ULL;

/// The kind of a JSON number as equality sees it.
enum class JsonNumberKind { NonNegativeInteger, NegativeInteger, Float };

/// The kind of a number; none for a value that is no number. A signed
/// integer of zero or more counts as non-negative.
std::optional<JsonNumberKind> json_number_kind(Json const& value);

/// Structural equality with the number kinds kept apart.
bool json_equal(Json const& a, Json const& b);

/// The value when it is an integer of zero or more (of either storage kind).
std::optional<std::uint64_t> json_non_negative_integer(Json const& value);

/// The member at key, or null when value is no object or has no such member.
Json const* json_member(Json const& value, std::string_view key);
/// The member at key when it is a string, else null.
std::string const* json_text(Json const& value, std::string_view key);

}  // namespace ravel::orchestration
