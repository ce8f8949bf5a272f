// The JSON reading and writing of the hook helper, done the way the jq the
// hook scripts fall back on does it, so that the helper's answers are the
// bytes jq would print: strings have their invalid UTF-8 replaced sequence by
// sequence with U+FFFD, and strings are written with jq's escapes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::hook {

/// One parsed JSON value with the span of its text in the input.
struct JsonValue {
    enum class Kind { Null, False, True, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;  // a string's decoded bytes (invalid UTF-8 replaced)
    std::vector<std::pair<std::string, JsonValue>> members;  // in document order
    std::vector<JsonValue> items;
    std::size_t begin = 0;  // span of the value's text in the input
    std::size_t end = 0;

    /// The last member named key (a repeated key's last value wins), if any.
    JsonValue const* member(std::string_view key) const;
    /// Whether an object names some key twice.
    bool has_repeated_key() const;
};

/// The values of a text of JSON values one after the other (strict JSON, at
/// most 256 levels deep); nothing when the text is not that.
std::optional<std::vector<JsonValue>> parse_json_values(std::string_view text);

/// bytes with every invalid UTF-8 sequence replaced by U+FFFD, sequence by
/// sequence as jq does for its strings.
std::string replace_invalid_utf8(std::string_view bytes);

/// The bytes of the valid UTF-8 sequence text starts with; 0 when it starts
/// none.
std::size_t valid_sequence_length(std::string_view text);

/// A valid UTF-8 string as jq writes it: quoted, with \" \\ \b \t \n \f \r
/// and \u00XX for the other control characters and DEL.
std::string jq_quoted(std::string_view utf8);

}  // namespace ravel::hook
