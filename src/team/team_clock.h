// The time and ids the Team runtime stamps its rows with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravel::team {

/// The current UTC time in epoch milliseconds.
std::int64_t now_ms();
/// A new Team id: the prefix, a hyphen and a random version-4 UUID.
std::string new_id(std::string_view prefix);

}  // namespace ravel::team
