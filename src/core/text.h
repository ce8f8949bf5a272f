// Text helpers: UTF-8 safe cutting and lossy decoding, quoted forms, trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ravel {

/// True when bytes is well-formed UTF-8 (a long text checked sixteen bytes at
/// a time, with SSSE3 where the processor has it).
bool is_valid_utf8(std::string_view bytes);

/// Decodes bytes as UTF-8, replacing each ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// The longest prefix of text of at most max_bytes that ends on a character
/// boundary (text is assumed to be UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

/// How many characters text holds (bytes that do not continue a UTF-8
/// sequence).
std::size_t utf8_char_count(std::string_view text);

/// The prefix of text holding at most max_chars characters.
std::string_view utf8_char_prefix(std::string_view text, std::size_t max_chars);

/// The largest index <= index that is a character boundary of text.
std::size_t utf8_floor_boundary(std::string_view text, std::size_t index);

/// The length of the UTF-8 sequence that starts with lead when it is whole:
/// 1 for ASCII, 2 to 4 for a lead byte, 0 for a byte that starts none (a
/// continuation byte, or one that no well-formed text holds).
std::size_t utf8_lead_length(unsigned char lead);

/// The most bytes of outside text (a line an agent's CLI wrote, say) that one
/// log record quotes.
inline constexpr std::size_t kLogExcerptBytes = 1024;

/// Outside text as a log record quotes it: whole when it holds at most
/// max_bytes, else its first max_bytes (cut at a character boundary), "…" and
/// its length: "{\"type\":\"assi… (104857600 bytes)".
std::string log_excerpt(std::string_view text, std::size_t max_bytes = kLogExcerptBytes);

/// The text in double quotes with quotes, backslashes, control characters and
/// ill-formed bytes escaped, as diagnostics and start-up messages print paths.
std::string debug_quote(std::string_view text);

/// An optional text as diagnostics print it: Some("text") quoted as
/// debug_quote does, or None.
std::string optional_debug_form(std::optional<std::string> const& value);
/// An optional number as diagnostics print it: Some(42), or None.
std::string optional_debug_form(std::optional<long long> value);

/// The operating system's message for an error code, e.g.
/// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code const& ec);
std::string os_error_text(int err);

/// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// ASCII lower-casing; other bytes stay.
std::string to_lower_ascii(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

/// The pieces joined by sep ("git status -z" from {"status", "-z"} and " ").
std::string join(std::vector<std::string> const& pieces, std::string_view sep);

}  // namespace ravel
