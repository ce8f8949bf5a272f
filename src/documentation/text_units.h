// Text measures of the documentation workspace: characters counted as
// Unicode scalar values, Unicode lower-casing, word characters, and the
// SHA-256 revision of a file's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel::documentation {

/// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
/// The first count characters of UTF-8 text.
std::string_view char_prefix(std::string_view text, std::size_t count);
/// The text with every character mapped to lower case (Unicode).
std::string unicode_lower(std::string_view text);
/// Letters and digits of every script.
bool is_alphanumeric(char32_t c);
/// An upper-case letter of any script.
bool is_upper_case(char32_t c);
/// One character mapped to lower or upper case (Unicode, one to one).
char32_t lower_char(char32_t c);
char32_t upper_char(char32_t c);
/// Letters and digits of every script, "_" and "-": the characters of a
/// search token.
bool is_token_char(char32_t c);
/// Splits UTF-8 text into its characters.
std::u32string decode_utf8(std::string_view text);
/// UTF-8 of the characters.
std::string encode_utf8(std::u32string_view text);
/// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_text_hex(std::string_view text);

}  // namespace ravel::documentation
