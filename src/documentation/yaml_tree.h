// A small YAML tree read with libyaml: scalars (with whether they were
// written plain), sequences and mappings in document order; aliases are
// refused. Enough for front matter, not a general YAML library.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::documentation {

/// One node of a YAML document.
struct YamlNode {
    enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
    std::string value;
    bool plain = false;  ///< an unquoted scalar, whose text may resolve to another type
    std::vector<YamlNode> items;
    std::vector<std::pair<std::string, YamlNode>> members;
};

/// The first document's root node; none for an empty stream; the parser's
/// problem with its line and column otherwise.
std::expected<std::optional<YamlNode>, std::string> parse_yaml(std::string_view text);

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
