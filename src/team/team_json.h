// Small JSON helpers shared by the team core's writers.
#pragma once

#include <optional>
#include <string>

#include "json/json.h"

namespace ravel::team {

/// The number, or null.
Json number_or_null(std::optional<double> value);
/// The text, or null.
Json text_or_null(std::optional<std::string> const& value);

}  // namespace ravel::team
