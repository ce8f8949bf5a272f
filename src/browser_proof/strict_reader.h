// The strict reader of browser-proof records: every record, list, map and
// value set is described once as a table (a Type), and reading checks a JSON
// value against it and gives back the record's written form: keys in table
// order, absent optional members left out, defaults filled in. Failures carry
// the serde-style texts ("missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected ...") and, for a whole document, the line and
// column where reading stopped.
//
// Records may also be given as arrays of their values ("invalid length n,
// expected struct X with N elements", "trailing characters" past the last
// field), and value-set members as one-key objects. A repeated member fails
// at its second occurrence; a missing member is reported at the end of its
// object. Each document failure ends " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"

namespace ravel::browser_proof {

enum class Kind : unsigned char { Text, U32, Bool, Enum, Record, List, Map, Tagged };

struct RecordSchema;
struct TaggedSchema;

/// What a value must be: a scalar, a value set, a record, a list or map of a
/// type, or a record selected by its "kind" member.
struct Type {
    Kind kind;
    std::span<std::string_view const> names{};  ///< the strings of a value set, in declared order
    RecordSchema const* record = nullptr;
    Type const* element = nullptr;  ///< element of a list, value of a map
    TaggedSchema const* tagged = nullptr;
};

/// How a member may be absent when read.
enum class Presence : unsigned char {
    Required,      ///< absent fails with "missing field"
    Optional,      ///< absent or null: none
    DefaultEmpty,  ///< absent: empty list; null fails
    Default,       ///< absent: the field's default text; null fails
};

/// How a member is written.
enum class Output : unsigned char { Always, SkipIfNone, SkipIfEmpty };

/// One member of a record.
struct Field {
    std::string_view key;
    Type const* type;
    Presence presence = Presence::Required;
    Output output = Output::Always;
    std::string_view alias{};         ///< a second key read into this member
    std::string_view default_text{};  ///< the value of a Default member
};

/// A record: its name in messages ("struct {name}") and its members in order.
struct RecordSchema {
    std::string_view name;
    std::span<Field const> fields;
    bool array_needs_all = false;  ///< the array form must give every member
};

/// One variant of a tagged record.
struct Variant {
    std::string_view name;
    RecordSchema const* record;
};

/// A record whose member `tag` selects the variant; written tag first.
struct TaggedSchema {
    std::string_view tag;
    std::span<Variant const> variants;
};

/// A failure of the strict reader: its text and the value it stopped at.
struct Failure {
    std::string message;
    Json const* at = nullptr;
};

/// Checks value against type; the written form of the value, or the failure.
std::expected<Json, Failure> check(Json const& value, Type const& type);

/// Parses text as one JSON value (whitespace around it only) and checks it;
/// a failure reads "{message} at line {} column {}".
std::expected<Json, std::string> read_strict(std::string_view text, Type const& type);

/// Parses text as one generic JSON value (repeated keys keep their last
/// value); the failure reads as read_strict's.
std::expected<Json, std::string> read_generic(std::string_view text);

}  // namespace ravel::browser_proof
