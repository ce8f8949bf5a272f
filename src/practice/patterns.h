// Regular expressions of the studio (core's Regex, UTF): compiled once per
// pattern and options into one process-wide cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::practice::patterns {

inline constexpr std::uint32_t kCaseless = 1;
inline constexpr std::uint32_t kDotAll = 2;

/// Every match's capture group (0 for the whole match), left to right.
/// Nothing when the pattern does not compile.
std::optional<std::vector<std::string>> find_all(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                                 int group);

/// The first match's group, if any.
std::optional<std::string> find_first(std::string_view pattern, std::uint32_t flags, std::string_view text, int group);

/// Every match replaced by replacement, inserted literally. Nothing when the
/// pattern does not compile.
std::optional<std::string> replace_all(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                       std::string_view replacement);

/// Every occurrence of from replaced by to (literal texts).
std::string replace_text(std::string_view text, std::string_view from, std::string_view to);

/// The five XML entities for &, <, >, " and '.
std::string xml_escape(std::string_view text);

/// The text with every regular-expression metacharacter escaped.
std::string escape(std::string_view text);

}  // namespace ravel::practice::patterns
