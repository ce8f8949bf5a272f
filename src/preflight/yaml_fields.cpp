#include "preflight/yaml_fields.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::preflight::yaml {

namespace {

using documentation::PlainScalarType;
using documentation::plain_scalar_type;

PlainScalarType scalar_type(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Scalar || !node.plain) return PlainScalarType::Text;
    return plain_scalar_type(node.value);
}

}  // namespace

std::string at(YamlNode const& node, std::string_view message) {
    return std::string(message) + documentation::mark_suffix(node.mark);
}

std::string describe(YamlNode const& node) {
    switch (node.kind) {
    case YamlNode::Kind::Sequence: return "sequence";
    case YamlNode::Kind::Mapping: return "map";
    case YamlNode::Kind::Scalar: break;
    }
    switch (scalar_type(node)) {
    case PlainScalarType::Null: return "unit value";
    case PlainScalarType::Boolean: return fmt::format("boolean `{}`", to_lower_ascii(node.value));
    case PlainScalarType::Integer: return fmt::format("integer `{}`", node.value);
    case PlainScalarType::Float: return fmt::format("floating point `{}`", node.value);
    case PlainScalarType::Text: break;
    }
    return "string " + debug_quote(node.value);
}

std::string invalid_type(YamlNode const& node, std::string_view expected) {
    return at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

bool is_null(YamlNode const& node) { return scalar_type(node) == PlainScalarType::Null; }

bool is_empty_value(YamlNode const& node) {
    return node.kind == YamlNode::Kind::Scalar && node.plain && node.value.empty();
}

Read<std::string> text(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Scalar || scalar_type(node) != PlainScalarType::Text)
        return std::unexpected(invalid_type(node, "a string"));
    return node.value;
}

Read<std::optional<std::string>> optional_text(YamlNode const& node) {
    if (is_null(node)) return std::optional<std::string>();
    auto value = text(node);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
}

Read<std::optional<std::string>> optional_text(YamlNode const* node) {
    if (!node) return std::optional<std::string>();
    return optional_text(*node);
}

Read<bool> boolean(YamlNode const& node) {
    if (scalar_type(node) != PlainScalarType::Boolean || node.kind != YamlNode::Kind::Scalar)
        return std::unexpected(invalid_type(node, "a boolean"));
    return node.value[0] == 't' || node.value[0] == 'T';
}

Read<std::uint64_t> unsigned_integer(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Scalar || scalar_type(node) != PlainScalarType::Integer)
        return std::unexpected(invalid_type(node, "u64"));
    std::string_view v = node.value;
    if (v.starts_with('-')) {
        bool zero = std::all_of(v.begin() + 1, v.end(), [](char c) { return c == '0'; });
        if (!zero) return std::unexpected(at(node, fmt::format("invalid value: integer `{}`, expected u64", v)));
        return 0;
    }
    if (v.starts_with('+')) v.remove_prefix(1);
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
        base = 8;
        v.remove_prefix(2);
    }
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    if (ec != std::errc() || end != v.data() + v.size())
        return std::unexpected(at(node, fmt::format("invalid value: integer `{}`, expected u64", node.value)));
    return out;
}

Read<std::vector<std::string>> text_list(YamlNode const& node) {
    if (is_empty_value(node)) return std::vector<std::string>();
    if (node.kind != YamlNode::Kind::Sequence) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<std::string> out;
    out.reserve(node.items.size());
    for (auto const& item : node.items) {
        auto value = text(item);
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
    }
    return out;
}

Read<std::vector<std::pair<std::string, std::string>>> text_map(YamlNode const& node) {
    if (is_empty_value(node)) return std::vector<std::pair<std::string, std::string>>();
    if (node.kind != YamlNode::Kind::Mapping) return std::unexpected(invalid_type(node, "a map"));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& [key, value] : node.members) {
        auto v = text(value);
        if (!v) return std::unexpected(v.error());
        auto same = std::find_if(out.begin(), out.end(), [&](auto const& e) { return e.first == key; });
        if (same != out.end())
            same->second = std::move(*v);
        else
            out.emplace_back(key, std::move(*v));
    }
    return out;
}

bool Fields::seen(std::string_view key) const {
    return std::find(seen_.begin(), seen_.end(), key) != seen_.end();
}

std::string Fields::missing(std::string_view key) const {
    return at(mapping_, fmt::format("missing field `{}`", key));
}

std::string Fields::duplicate(std::size_t member) const {
    std::string message = fmt::format("duplicate field `{}`", mapping_.members[member].first);
    if (member < mapping_.key_marks.size()) return message + documentation::mark_suffix(mapping_.key_marks[member]);
    return at(mapping_, message);
}

Read<Tagged> tagged(YamlNode const& node, std::string_view enum_name) {
    std::string const expected = fmt::format("internally tagged enum {}", enum_name);
    auto tag_text = [](YamlNode const& tag) -> Read<std::string> {
        if (tag.kind != YamlNode::Kind::Scalar) return std::unexpected(invalid_type(tag, "variant identifier"));
        return tag.value;
    };
    if (node.kind == YamlNode::Kind::Sequence) {
        if (node.items.empty()) return std::unexpected(at(node, "missing field `kind`"));
        auto kind = tag_text(node.items.front());
        if (!kind) return std::unexpected(kind.error());
        return Tagged{std::move(*kind), &node, true};
    }
    if (node.kind != YamlNode::Kind::Mapping) return std::unexpected(invalid_type(node, expected));
    YamlNode const* tag = nullptr;
    for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (node.members[i].first != "kind") continue;
        if (tag) {
            std::string message = "duplicate field `kind`";
            if (i < node.key_marks.size()) return std::unexpected(message + documentation::mark_suffix(node.key_marks[i]));
            return std::unexpected(at(node, message));
        }
        tag = &node.members[i].second;
    }
    if (!tag) return std::unexpected(at(node, "missing field `kind`"));
    auto kind = tag_text(*tag);
    if (!kind) return std::unexpected(kind.error());
    return Tagged{std::move(*kind), &node, false};
}

namespace {

// The fields of a mapping by key, or of a sequence by position from first.
Read<std::vector<YamlNode const*>> fields_of(YamlNode const& node, bool positional, std::size_t first,
                                            std::initializer_list<FieldDecl> fields, std::string_view variant) {
    std::vector<YamlNode const*> out(fields.size(), nullptr);
    if (positional) {
        std::size_t const given = node.items.size() - first;
        if (given > fields.size())
            return std::unexpected(at(node, fmt::format("invalid length {}, expected {} element{} in sequence", given,
                                                        fields.size(), fields.size() == 1 ? "" : "s")));
        std::size_t i = 0;
        for (auto const& field : fields) {
            if (i < given) {
                out[i] = &node.items[i + first];
            } else if (field.required) {
                return std::unexpected(at(node, fmt::format("invalid length {}, expected {} with {} element{}", i,
                                                            variant, fields.size(), fields.size() == 1 ? "" : "s")));
            }
            ++i;
        }
        return out;
    }
    Fields members(node);
    std::vector<std::string_view> keys;
    for (auto const& field : fields) keys.push_back(field.key);
    auto collected = members.each(std::span<std::string_view const>(keys), [&](std::string_view key, YamlNode const& v) -> Read<void> {
        std::size_t i = 0;
        for (auto const& field : fields) {
            if (field.key == key) out[i] = &v;
            ++i;
        }
        return {};
    });
    if (!collected) return std::unexpected(collected.error());
    std::size_t i = 0;
    for (auto const& field : fields) {
        if (field.required && !out[i]) return std::unexpected(members.missing(field.key));
        ++i;
    }
    return out;
}

}  // namespace

Read<std::vector<YamlNode const*>> variant_fields(Tagged const& value, std::initializer_list<FieldDecl> fields,
                                                 std::string_view variant) {
    return fields_of(*value.node, value.positional, 1, fields, variant);
}

Read<std::vector<YamlNode const*>> record_fields(YamlNode const& node, std::initializer_list<FieldDecl> fields,
                                                std::string_view record) {
    if (node.kind == YamlNode::Kind::Sequence) return fields_of(node, true, 0, fields, record);
    if (node.kind != YamlNode::Kind::Mapping) return std::unexpected(invalid_type(node, record));
    return fields_of(node, false, 0, fields, record);
}

Read<std::uint32_t> unsigned_32(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Scalar || scalar_type(node) != PlainScalarType::Integer)
        return std::unexpected(invalid_type(node, "u32"));
    auto value = unsigned_integer(node);
    if (!value || *value > 0xFFFFFFFFull)
        return std::unexpected(at(node, fmt::format("invalid value: integer `{}`, expected u32", node.value)));
    return static_cast<std::uint32_t>(*value);
}

YamlNode text_node(std::string_view value) {
    YamlNode n;
    n.value = std::string(value);
    // A text that would read back as a null, a boolean or a number is quoted.
    n.plain = plain_scalar_type(value) == PlainScalarType::Text;
    return n;
}

YamlNode optional_text_node(std::optional<std::string> const& value) {
    return value ? text_node(*value) : null_node();
}

YamlNode null_node() {
    YamlNode n;
    n.value = "null";
    n.plain = true;
    return n;
}

YamlNode bool_node(bool value) {
    YamlNode n;
    n.value = value ? "true" : "false";
    n.plain = true;
    return n;
}

YamlNode unsigned_node(std::uint64_t value) {
    YamlNode n;
    n.value = std::to_string(value);
    n.plain = true;
    return n;
}

YamlNode list_node(std::vector<std::string> const& values) {
    YamlNode n;
    n.kind = YamlNode::Kind::Sequence;
    for (auto const& v : values) n.items.push_back(text_node(v));
    return n;
}

YamlNode mapping_node() {
    YamlNode n;
    n.kind = YamlNode::Kind::Mapping;
    return n;
}

void put(YamlNode& mapping, std::string_view key, YamlNode value) {
    mapping.members.emplace_back(std::string(key), std::move(value));
}

}  // namespace ravel::preflight::yaml
