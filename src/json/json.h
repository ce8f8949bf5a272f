// Json: the one JSON value type (objects keep insertion order) and parsing.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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

/// Parses text (nested at most 512 deep). With DuplicateKeys::Reject a
/// repeated key fails with "duplicate key `{}`". A long token the reader
/// quotes in its message is cut to its first and last 40 bytes around an
/// ellipsis. A refusal is placed by what the reader had read, so the text is
/// read once.
std::expected<Json, JsonParseError> parse_json(std::string_view text,
                                               DuplicateKeys duplicates = DuplicateKeys::KeepLast);

/// Storage made ready ahead for a long text of the next large call (its
/// pages already in memory), so that reading the call does not wait for
/// fresh pages: the first text of at least kSpareTextFrom bytes that fits
/// takes it. wanted is the size the longest such text of the last read
/// needed.
struct SpareText {
    std::string storage;
    std::size_t wanted = 0;
};
inline constexpr std::size_t kSpareTextFrom = std::size_t{1} << 18;
/// The largest storage kept ready.
inline constexpr std::size_t kSpareTextMax = std::size_t{16} << 20;

/// Makes storage of spare.wanted bytes (at most kSpareTextMax) ready when the
/// last read wanted more than spare holds; then forgets what it wanted.
void ready_spare_text(SpareText& spare);

/// A top-level member a caller wants even from a text that is refused (a
/// request's id, to answer it by): its value when the outermost object held
/// it whole before the fault, a delimiter (",", "}" or white space) read
/// after it; a value the text runs on from, or ends in, may be cut short
/// ("4" of "40143") and is not given.
struct MemberBeforeFault {
    std::string_view key;
    std::optional<Json> value;
};

/// parse_json with DuplicateKeys::KeepLast for large texts (a command's
/// request): the same value, read through the token tape without nlohmann's
/// lexer (repeated keys keep the last value at the first one's place; the
/// same depth; surrogate pairs decoded, lone halves refused), and the same
/// failure for a text parse_json refuses, told without building anything:
/// nlohmann's reader reads the text again for its fault alone, passing over
/// the long strings the tape read whole (read as "") and the middle of the
/// long string the fault lies in, the column moved back by what it passed
/// over; only where the two readers would part is the whole text read the
/// checking way. A refusal so costs about twice the text. With spare, a long
/// text may take its storage; with member, a refused text gives that member
/// where it was read before the fault (the headless harness answers a
/// refused call under its id).
std::expected<Json, JsonParseError> parse_json_fast(std::string_view text, SpareText* spare = nullptr,
                                                    MemberBeforeFault* member = nullptr);

/// Merges the repeated keys of every object inside value (as KeepAll parsing
/// leaves them): the last value stays, at the place of the first.
void collapse_duplicate_keys(Json& value);

/// Compact text of a value; ill-formed UTF-8 in strings is replaced, never thrown.
std::string dump_json(Json const& value);

/// Compact text of a value, byte for byte nlohmann's strict serialiser's;
/// nothing when a text in it is not UTF-8 (or it holds binary data), where
/// that serialiser throws (dump_json then replaces such text).
std::optional<std::string> dump_json_strict(Json const& value);

/// Indented text (indent spaces per level), as files are written.
std::string dump_json_pretty(Json const& value, int indent = 2);

}  // namespace ravel
