// Splitting git's output: lines, separated fields and lenient numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::git {

/// Lines split at line feeds, a carriage return before a line feed dropped.
/// A final empty piece after the last line feed is not a line.
std::vector<std::string_view> split_lines(std::string_view text);

/// text split at sep into at most max_fields pieces (the last keeps any
/// further separators); every piece when max_fields is left out.
std::vector<std::string_view> split_fields(std::string_view text, char sep, std::size_t max_fields = SIZE_MAX);

/// Non-empty pieces of text split at NUL bytes.
std::vector<std::string_view> split_nul(std::string_view text);

/// An unsigned decimal with an optional leading '+'; nothing on any other
/// text or on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

/// A signed decimal with an optional leading '+' or '-'.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace ravel::git
