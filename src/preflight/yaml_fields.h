// Typed reading of the YAML records of preflight (manifest, verification
// rules, catalogue entries, remediations) from a parsed tree, with the
// reader's messages ("invalid type: {}, expected {}", "missing field `{}`",
// "duplicate field `{}`", ...) followed by the place of the fault; and the
// building blocks of writing them back.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documentation/yaml_tree.h"

namespace ravel::preflight::yaml {

using documentation::YamlNode;

/// A value read from the tree, or the message with its place.
template <class T>
using Read = std::expected<T, std::string>;

/// message followed by " at line {} column {}" of the node.
std::string at(YamlNode const& node, std::string_view message);
/// How a type error names the value found: "unit value", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(YamlNode const& node);
/// "invalid type: {described node}, expected {expected}" at the node.
std::string invalid_type(YamlNode const& node, std::string_view expected);

/// A plain null scalar: empty, "~" or "null" in its three spellings.
bool is_null(YamlNode const& node);
/// A plain scalar with no text at all (a key given without a value).
bool is_empty_value(YamlNode const& node);

/// A text: any scalar except a plain null, boolean or number.
Read<std::string> text(YamlNode const& node);
/// A text, or none for a null.
Read<std::optional<std::string>> optional_text(YamlNode const& node);
/// The same for a field that may be absent (null: none).
Read<std::optional<std::string>> optional_text(YamlNode const* node);
/// A plain true or false.
Read<bool> boolean(YamlNode const& node);
/// A plain non-negative integer ("u64" in messages).
Read<std::uint64_t> unsigned_integer(YamlNode const& node);
/// A sequence of texts; a key without a value gives the empty list.
Read<std::vector<std::string>> text_list(YamlNode const& node);
/// A mapping of texts to texts in document order; a repeated key keeps its
/// last value at the place of its first.
Read<std::vector<std::pair<std::string, std::string>>> text_map(YamlNode const& node);

/// The fields of one record in a mapping: every member whose key is one of
/// the record's keys is handed to visit(key, value) in document order; a key
/// met twice is "duplicate field `{}`"; other keys are ignored.
class Fields {
public:
    explicit Fields(YamlNode const& mapping) : mapping_(mapping) {}

    template <class Visit>
    Read<void> each(std::initializer_list<std::string_view> keys, Visit&& visit) {
        return each(std::span<std::string_view const>(keys.begin(), keys.size()), std::forward<Visit>(visit));
    }
    template <class Visit>
    Read<void> each(std::span<std::string_view const> keys, Visit&& visit) {
        for (std::size_t i = 0; i < mapping_.members.size(); ++i) {
            auto const& [key, value] = mapping_.members[i];
            bool known = false;
            for (auto k : keys) known = known || k == key;
            if (!known) continue;
            if (seen(key)) return std::unexpected(duplicate(i));
            seen_.push_back(key);
            if (auto r = visit(std::string_view(key), value); !r) return r;
        }
        return {};
    }

    /// Whether the key was met by each().
    bool seen(std::string_view key) const;
    /// "missing field `{}`" at the mapping.
    std::string missing(std::string_view key) const;

private:
    std::string duplicate(std::size_t member) const;

    YamlNode const& mapping_;
    std::vector<std::string> seen_;
};

/// One value of a record tagged by "kind": the tag's text and the rest,
/// either the mapping (its "kind" member left aside) or the sequence
/// elements after the first.
struct Tagged {
    std::string kind;
    YamlNode const* node = nullptr;
    bool positional = false;
};

/// Finds the tag: a mapping needs exactly one "kind" whose value is a scalar
/// ("variant identifier"), a sequence begins with it; anything else is
/// "invalid type: {}, expected internally tagged enum {enum_name}".
Read<Tagged> tagged(YamlNode const& node, std::string_view enum_name);

/// One field of a tagged variant.
struct FieldDecl {
    std::string_view key;
    bool required = false;
};

/// The nodes of a variant's fields in declaration order (null where absent):
/// by key from a mapping (a repeated field is "duplicate field `{}`", other
/// keys are ignored), by position from a sequence (a missing required
/// element is "invalid length {i}, expected {variant} with {n} elements",
/// extra elements "invalid length {given}, expected {n} elements in
/// sequence"). A missing required field of a mapping is "missing field `{}`".
Read<std::vector<YamlNode const*>> variant_fields(Tagged const& value, std::initializer_list<FieldDecl> fields,
                                                 std::string_view variant);
/// The same for an untagged record: a mapping, or a sequence of its values
/// in field order; anything else is "invalid type: {}, expected {record}".
Read<std::vector<YamlNode const*>> record_fields(YamlNode const& node, std::initializer_list<FieldDecl> fields,
                                                std::string_view record);
/// A plain non-negative integer that fits 32 bits ("u32" in messages).
Read<std::uint32_t> unsigned_32(YamlNode const& node);

/// Building written trees.
YamlNode text_node(std::string_view value);
YamlNode optional_text_node(std::optional<std::string> const& value);
YamlNode null_node();
YamlNode bool_node(bool value);
YamlNode unsigned_node(std::uint64_t value);
YamlNode list_node(std::vector<std::string> const& values);
YamlNode mapping_node();
/// Appends key: value to a mapping node.
void put(YamlNode& mapping, std::string_view key, YamlNode value);

}  // namespace ravel::preflight::yaml
