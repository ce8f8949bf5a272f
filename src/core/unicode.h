// Unicode text rules shared by every module: code-point scanning of UTF-8
// text, Unicode white space and control characters, letters and digits of
// every script, and case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel {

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

/// Splits UTF-8 text into its characters (ill-formed bytes as U+FFFD).
std::u32string decode_utf8(std::string_view text);
/// UTF-8 of the characters.
std::string encode_utf8(std::u32string_view text);

/// Letters and digits of every script.
bool is_alphanumeric(char32_t c);
/// An upper-case letter of any script.
bool is_upper_case(char32_t c);
/// One character mapped to lower or upper case (Unicode, one to one).
char32_t lower_char(char32_t c);
char32_t upper_char(char32_t c);
/// The text with every character mapped to lower case (Unicode).
std::string unicode_lower(std::string_view text);
/// Full lower-casing: as unicode_lower, plus the mappings of one character
/// to several (U+0130 to "i\u0307") and the final sigma at a word's end.
std::string unicode_full_lower(std::string_view text);
/// One character's full lower-case form appended to out: as lower_char, but
/// U+0130 gives "i\u0307". Alone, without a word around it, capital sigma
/// gives the plain small sigma.
void append_full_lower(std::u32string& out, char32_t c);

}  // namespace ravel
