// Lenient reads of one member of a JSON object, for protocol records whose
// members are optional: a member that is absent or of another type is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace ravel::json {

/// The member named key of an object node; null when node is null, no
/// object or has no such member.
Json const* member(Json const* node, std::string_view key);
/// The first element of an array node; null when node is null, no array or empty.
Json const* first(Json const* node);

/// The member as text; none when value is no object, or the member is absent
/// or no string.
std::optional<std::string> text_member(Json const& value, char const* key);

/// The member as a count (a JSON integer of 0 or more); none for anything
/// else (a fraction or an exponent makes a float, which is no count).
std::optional<std::uint64_t> count_member(Json const& value, char const* key);

}  // namespace ravel::json
