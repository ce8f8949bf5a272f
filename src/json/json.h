// Json: the one JSON value type (objects keep insertion order) and parsing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_fwd.h"

namespace ravel {

/// A parse failure: the message names the fault and its line and column.
struct JsonParseError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
};

/// How parse_json treats a key that occurs twice in one object.
/// KeepAll keeps every member, repeats included, in document order, for
/// readers that judge repeats themselves (a record refuses a repeated field
/// while a map keeps the last value); lookups by key then see the first one.
enum class DuplicateKeys { KeepLast, Reject, KeepAll };

/// Parses text. With DuplicateKeys::Reject a repeated key fails with
/// "duplicate key `{}`".
std::expected<Json, JsonParseError> parse_json(std::string_view text,
                                               DuplicateKeys duplicates = DuplicateKeys::KeepLast);

/// Merges the repeated keys of every object inside value (as KeepAll parsing
/// leaves them): the last value stays, at the place of the first.
void collapse_duplicate_keys(Json& value);

/// Compact text of a value; ill-formed UTF-8 in strings is replaced, never thrown.
std::string dump_json(Json const& value);

/// Indented text (indent spaces per level), as files are written.
std::string dump_json_pretty(Json const& value, int indent = 2);

}  // namespace ravel
