// A small YAML tree read and written with libyaml: scalars (with whether they
// were written plain), sequences and mappings in document order, each node
// with its place in the text; aliases are refused. Enough for front matter
// and small configuration files, not a general YAML library.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::documentation {

/// A place in the text: line and column, both counted from 1.
struct YamlMark {
    std::size_t line = 1;
    std::size_t column = 1;
};

/// One node of a YAML document.
struct YamlNode {
    enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
    std::string value;
    bool plain = false;  ///< an unquoted scalar, whose text may resolve to another type
    std::vector<YamlNode> items;
    std::vector<std::pair<std::string, YamlNode>> members;
    YamlMark mark;                    ///< where the node begins
    std::vector<YamlMark> key_marks;  ///< where each member's key begins (parallel to members)
};

/// The first document's root node; none for an empty stream; the parser's
/// problem with its line and column otherwise.
std::expected<std::optional<YamlNode>, std::string> parse_yaml(std::string_view text);

/// The root node of a text that holds exactly one document; an empty text
/// and a text of several documents are refused.
std::expected<YamlNode, std::string> parse_single_yaml_document(std::string_view text);

/// " at line {} column {}": how messages name a place.
std::string mark_suffix(YamlMark const& mark);

/// What a plain scalar resolves to under the YAML core schema.
enum class PlainScalarType { Null, Boolean, Integer, Float, Text };
PlainScalarType plain_scalar_type(std::string_view text);

/// Writes one document with libyaml's emitter: plain scalars where the
/// emitter allows them, scalars with plain false double-quoted, empty
/// sequences and mappings in flow form ("[]", "{}"); no document markers.
std::expected<std::string, std::string> emit_yaml(YamlNode const& root);

/// A plain null scalar ("", "~", "null").
bool is_null_scalar(YamlNode const& n);
/// What a plain scalar reads as besides text ("boolean `true`", ...).
std::optional<std::string> plain_non_text(YamlNode const& n);
/// The node as a type error names it.
std::string node_description(YamlNode const& n);
/// The text of a scalar that is not a plain null, boolean or integer.
std::expected<std::string, std::string> read_text(YamlNode const& n);
/// The texts of a sequence of such scalars.
std::expected<std::vector<std::string>, std::string> read_list(YamlNode const& n);

}  // namespace ravel::documentation
