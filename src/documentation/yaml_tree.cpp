#include "documentation/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::documentation {

namespace {

class YamlReader {
public:
    explicit YamlReader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<unsigned char const*>(text.data()), text.size());
    }
    ~YamlReader() { yaml_parser_delete(&parser_); }
    YamlReader(YamlReader const&) = delete;
    YamlReader& operator=(YamlReader const&) = delete;

    // The first document's root node; none for an empty stream.
    std::expected<std::optional<YamlNode>, std::string> read() {
        std::optional<YamlNode> root;
        for (;;) {
            yaml_event_t event;
            if (!next(event)) return std::unexpected(error_text());
            yaml_event_type_t const type = event.type;
            if (type == YAML_STREAM_END_EVENT) {
                yaml_event_delete(&event);
                return root;
            }
            if (type == YAML_SCALAR_EVENT || type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
                auto node = node_from(event);
                if (!node) return std::unexpected(node.error());
                if (!root) root = std::move(*node);
                continue;
            }
            if (type == YAML_ALIAS_EVENT) {
                yaml_event_delete(&event);
                return std::unexpected(std::string("aliases are not supported"));
            }
            yaml_event_delete(&event);
        }
    }

private:
    bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

    std::string error_text() const {
        std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
        return fmt::format("{} at line {} column {}", problem, parser_.problem_mark.line + 1,
                           parser_.problem_mark.column + 1);
    }

    // Builds the node that event opens (and consumes event).
    std::expected<YamlNode, std::string> node_from(yaml_event_t& event) {
        YamlNode node;
        if (event.type == YAML_SCALAR_EVENT) {
            node.value.assign(reinterpret_cast<char const*>(event.data.scalar.value), event.data.scalar.length);
            node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !event.data.scalar.tag;
            yaml_event_delete(&event);
            return node;
        }
        bool const mapping = event.type == YAML_MAPPING_START_EVENT;
        node.kind = mapping ? YamlNode::Kind::Mapping : YamlNode::Kind::Sequence;
        yaml_event_delete(&event);
        for (;;) {
            yaml_event_t child;
            if (!next(child)) return std::unexpected(error_text());
            if (child.type == YAML_MAPPING_END_EVENT || child.type == YAML_SEQUENCE_END_EVENT) {
                yaml_event_delete(&child);
                return node;
            }
            if (child.type == YAML_ALIAS_EVENT) {
                yaml_event_delete(&child);
                return std::unexpected(std::string("aliases are not supported"));
            }
            auto item = node_from(child);
            if (!item) return std::unexpected(item.error());
            if (!mapping) {
                node.items.push_back(std::move(*item));
                continue;
            }
            if (item->kind != YamlNode::Kind::Scalar) return std::unexpected(std::string("mapping keys must be scalars"));
            yaml_event_t value_event;
            if (!next(value_event)) return std::unexpected(error_text());
            if (value_event.type == YAML_ALIAS_EVENT) {
                yaml_event_delete(&value_event);
                return std::unexpected(std::string("aliases are not supported"));
            }
            auto value = node_from(value_event);
            if (!value) return std::unexpected(value.error());
            node.members.emplace_back(std::move(item->value), std::move(*value));
        }
    }

    yaml_parser_t parser_{};
};

}  // namespace

std::expected<std::optional<YamlNode>, std::string> parse_yaml(std::string_view text) {
    YamlReader reader(text);
    return reader.read();
}

bool is_null_scalar(YamlNode const& n) {
    return n.kind == YamlNode::Kind::Scalar && n.plain &&
           (n.value.empty() || n.value == "~" || n.value == "null" || n.value == "Null" || n.value == "NULL");
}

// What a plain scalar reads as besides text, for type errors.
std::optional<std::string> plain_non_text(YamlNode const& n) {
    if (n.kind != YamlNode::Kind::Scalar || !n.plain) return std::nullopt;
    if (is_null_scalar(n)) return std::string("unit value");
    static std::set<std::string> const bools = {"true", "True", "TRUE", "false", "False", "FALSE"};
    if (bools.contains(n.value)) return fmt::format("boolean `{}`", n.value);
    std::string_view v = n.value;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
    if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fmt::format("integer `{}`", n.value);
    return std::nullopt;
}

std::string node_description(YamlNode const& n) {
    if (n.kind == YamlNode::Kind::Sequence) return "sequence";
    if (n.kind == YamlNode::Kind::Mapping) return "map";
    if (auto other = plain_non_text(n)) return *other;
    return fmt::format("string {}", debug_quote(n.value));
}

std::expected<std::string, std::string> read_text(YamlNode const& n) {
    if (n.kind != YamlNode::Kind::Scalar || plain_non_text(n))
        return std::unexpected(fmt::format("invalid type: {}, expected a string", node_description(n)));
    return n.value;
}

std::expected<std::vector<std::string>, std::string> read_list(YamlNode const& n) {
    if (n.kind != YamlNode::Kind::Sequence)
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", node_description(n)));
    std::vector<std::string> out;
    for (auto const& item : n.items) {
        auto text = read_text(item);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace ravel::documentation
