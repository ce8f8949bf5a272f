// Optional texts as the front end and stored rows give them.
#pragma once

#include <optional>
#include <string>

namespace ravel {

/// The text with white space trimmed at both ends; none when absent or blank.
std::optional<std::string> trimmed_non_blank(std::optional<std::string> const& text);

}  // namespace ravel
