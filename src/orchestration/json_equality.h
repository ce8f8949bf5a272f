// JSON equality as orchestration compares plans, policies and budgets: objects
// as unordered key sets, arrays in order, strings byte for byte, and numbers
// equal only within one kind (non-negative integer, negative integer, float),
// so 1 and 1.0 differ. nlohmann's own == is not this.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json_fwd.h"

namespace ravel::orchestration {

/// The kind of a JSON number as equality sees it.
enum class JsonNumberKind { NonNegativeInteger, NegativeInteger, Float };

/// The kind of a number; none for a value that is no number. A signed
/// integer of zero or more counts as non-negative.
std::optional<JsonNumberKind> json_number_kind(Json const& value);

/// Structural equality with the number kinds kept apart.
bool json_equal(Json const& a, Json const& b);

/// The value when it is an integer of zero or more (of either storage kind).
std::optional<std::uint64_t> json_non_negative_integer(Json const& value);

}  // namespace ravel::orchestration
