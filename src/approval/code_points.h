// Code-point scanning of UTF-8 text for the approval policies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel::approval {

/// One character of UTF-8 text: its code point and its byte length. An
/// ill-formed byte reads as U+FFFD of length 1.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

/// The character that starts at text[pos] (pos < text.size()).
CodePoint code_point_at(std::string_view text, std::size_t pos);

/// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

/// A control character (general category Cc: below 32, and 127 to 159).
bool is_control_code_point(char32_t c);

/// Every run of Unicode white space collapsed to one space, none at either end.
std::string normalize_whitespace(std::string_view text);

}  // namespace ravel::approval
