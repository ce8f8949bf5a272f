// Lenient reads of one member of a JSON object, for protocol records whose
// members are optional: a member that is absent or of another type is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_fwd.h"

namespace ravel::json {

/// The member as text; none when value is no object, or the member is absent
/// or no string.
std::optional<std::string> text_member(Json const& value, char const* key);

/// The member as a count (a JSON integer of 0 or more); none for anything
/// else (a fraction or an exponent makes a float, which is no count).
std::optional<std::uint64_t> count_member(Json const& value, char const* key);

}  // namespace ravel::json
