// Text measures of the documentation workspace: characters counted as
// Unicode scalar values, search-token characters, and the SHA-256 revision of
// a file's text. The Unicode rules themselves are core's (core/unicode.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel::documentation {

/// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
/// The first count characters of UTF-8 text.
std::string_view char_prefix(std::string_view text, std::size_t count);
/// Letters and digits of every script, "_" and "-": the characters of a
/// search token.
bool is_token_char(char32_t c);
/// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_text_hex(std::string_view text);

}  // namespace ravel::documentation
