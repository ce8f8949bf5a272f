/*
 * Turns YAML text into a tree of nodes and a tree back into YAML text, using libyaml's event
 * parser and emitter. Reading goes through a short-lived YamlReader that pulls events and builds
 * nodes recursively; writing goes through a YamlWriter that walks the tree and sends matching
 * events to a string. The tree keeps a scalar's text and whether it was plain, but not its type,
 * so the type is worked out later by the functions that read a node. Errors come back as text, and
 * those from the parser carry a line and column counted from 1.
 */
#include "documentation/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <set>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::documentation {

namespace {

// Owns one libyaml parser for one pass over one text. Events can be pulled only once, so an
// instance serves a single call of read_single or read. Both share read_stream and differ in how
// they treat further documents and an empty stream.
class YamlReader {
public:
    // libyaml keeps the pointer and does not copy the input, so the text must outlive the reader.
    // The parse functions below meet this by creating the reader inside the call that holds the
    // text.
    explicit YamlReader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<unsigned char const*>(text.data()), text.size());
    }
    ~YamlReader() { yaml_parser_delete(&parser_); }
    // The parser owns heap buffers that the destructor frees, so a copy would free them twice.
    YamlReader(YamlReader const&) = delete;
    YamlReader& operator=(YamlReader const&) = delete;

    // The root node of the only document: an empty stream and a second
    // document are refused.
    std::expected<YamlNode, std::string> read_single() {
        yaml_mark_t end{};
        // The outer result is a parse failure; the inner optional is empty when the stream held no
        // node. Text with nothing but comments therefore ends in the EOF message, placed where the
        // stream ended.
        auto root = read_stream(true, end);
        if (!root) return std::unexpected(root.error());
        if (!*root) return std::unexpected("EOF while parsing a value" + mark_suffix(to_mark(end)));
        return std::move(**root);
    }

    // The first document's root node; none for an empty stream.
    std::expected<std::optional<YamlNode>, std::string> read() {
        yaml_mark_t end{};
        return read_stream(false, end);
    }

private:
    // On success the caller owns the event and must delete it or pass it to node_from. On failure
    // there is no event to delete, and error_text describes the problem.
    bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

    // The first document's root node (end: where the stream ended); single
    // refuses a second document and names the place of an alias.
    std::expected<std::optional<YamlNode>, std::string> read_stream(bool single, yaml_mark_t& end) {
        std::optional<YamlNode> root;
        bool document_ended = false;
        for (;;) {
            yaml_event_t event;
            if (!next(event)) return std::unexpected(error_text());
            // Type and start mark are copied first, because deleting the event clears it and both
            // are still needed afterwards.
            yaml_event_type_t const type = event.type;
            yaml_mark_t const mark = event.start_mark;
            if (type == YAML_STREAM_END_EVENT) {
                yaml_event_delete(&event);
                end = mark;
                return root;
            }
            // A second document is refused at its start, before its content is read. The flag is
            // needed because the first document opens with the same event.
            if (single && type == YAML_DOCUMENT_START_EVENT && document_ended) {
                yaml_event_delete(&event);
                return std::unexpected(
                    std::string("deserializing from YAML containing more than one document is not supported"));
            }
            if (type == YAML_DOCUMENT_END_EVENT) document_ended = true;
            if (type == YAML_SCALAR_EVENT || type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
                // node_from consumes the whole subtree up to its end event, so this loop sees root
                // nodes only. The event is already deleted there, hence the continue.
                auto node = node_from(event);
                if (!node) return std::unexpected(node.error());
                // Only the first root is kept. When single is false, later documents are still
                // parsed and then dropped, so a syntax error or an alias in them fails the read as
                // well.
                if (!root) root = std::move(*node);
                continue;
            }
            if (type == YAML_ALIAS_EVENT) {
                yaml_event_delete(&event);
                std::string message = "aliases are not supported";
                if (single) message += mark_suffix(to_mark(mark));
                return std::unexpected(std::move(message));
            }
            yaml_event_delete(&event);
        }
    }

    static YamlMark to_mark(yaml_mark_t const& m) { return YamlMark{m.line + 1, m.column + 1}; }

    std::string error_text() const {
        // libyaml may leave the problem pointer null, and building a string from null would be
        // undefined.
        std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
        return fmt::format("{} at line {} column {}", problem, parser_.problem_mark.line + 1,
                           parser_.problem_mark.column + 1);
    }

    // Builds the node that event opens (and consumes event).
    std::expected<YamlNode, std::string> node_from(yaml_event_t& event) {
        // The event must open a scalar, a sequence or a mapping; everything that is not a scalar
        // or a mapping is taken for a sequence. Nested nodes recurse, so each level of nesting in
        // the text uses one stack frame here.
        YamlNode node;
        node.mark = to_mark(event.start_mark);
        if (event.type == YAML_SCALAR_EVENT) {
            // The explicit length keeps NUL characters that an escape put inside the scalar.
            node.value.assign(reinterpret_cast<char const*>(event.data.scalar.value), event.data.scalar.length);
            // An explicit tag turns the flag off, so 12 written with the tag !!str stays text
            // although it has no quotes. An anchor is accepted, but its name is not kept.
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
            // Inner collections consume their own end event in the recursive call, so an end seen
            // here closes this node.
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
            // Members store the key as a string, so a sequence or a mapping cannot serve as one.
            // The key's plain flag is dropped too: the keys 12 and "12" end up the same.
            if (item->kind != YamlNode::Kind::Scalar) return std::unexpected(std::string("mapping keys must be scalars"));
            // No end event needs checking here, because libyaml delivers an empty plain scalar for
            // a key without a value. Such a member reads as null.
            yaml_event_t value_event;
            if (!next(value_event)) return std::unexpected(error_text());
            if (value_event.type == YAML_ALIAS_EVENT) {
                yaml_event_delete(&value_event);
                return std::unexpected(std::string("aliases are not supported"));
            }
            auto value = node_from(value_event);
            if (!value) return std::unexpected(value.error());
            // Both vectors grow together, which keeps key_marks[i] the place of members[i]. A
            // repeated key is not merged: both members stay, in document order.
            node.key_marks.push_back(item->mark);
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

std::expected<YamlNode, std::string> parse_single_yaml_document(std::string_view text) {
    YamlReader reader(text);
    return reader.read_single();
}

std::string mark_suffix(YamlMark const& mark) { return fmt::format(" at line {} column {}", mark.line, mark.column); }

namespace {

// An empty text fails, so a lone sign or a bare prefix is not taken for a number.
bool all_of_set(std::string_view s, std::string_view set) {
    return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// Accepts only texts with a dot or an exponent, apart from the infinities and not-a-numbers. A
// sign may precede .inf but not .nan, so "-.inf" is a float and "-.nan" is text.
bool is_core_float(std::string_view v) {
    if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
    std::string_view body = v;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
    // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with at least one digit before the exponent.
    std::size_t i = 0;
    // Counts digits on both sides of the dot together, so "5." and ".5" pass while "." has none
    // and fails.
    std::size_t digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    bool dot = false;
    if (i < body.size() && body[i] == '.') {
        dot = true;
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    bool exponent = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
        exponent = true;
    }
    // The whole text must be used up. For "1.5e3" the scan sees two digits, a dot and one exponent
    // digit and ends at the size, so it passes; "1.2.3" stops at the second dot and fails.
    return i == body.size() && (dot || exponent);
}

}  // namespace

PlainScalarType plain_scalar_type(std::string_view v) {
    if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return PlainScalarType::Null;
    if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE")
        return PlainScalarType::Boolean;
    // Reading the first character is valid because the empty text has already returned as null.
    std::string_view body = v;
    if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
    // Decimal digits are tried before floats and may carry a sign and leading zeros: "-007" is an
    // integer. The hex and octal tests below look at the unstripped text, so "0x1F" is an integer
    // but "-0x1F" is text.
    if (all_of_set(body, "0123456789")) return PlainScalarType::Integer;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && all_of_set(v.substr(2), "0123456789abcdefABCDEF"))
        return PlainScalarType::Integer;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O') && all_of_set(v.substr(2), "01234567"))
        return PlainScalarType::Integer;
    if (is_core_float(v)) return PlainScalarType::Float;
    return PlainScalarType::Text;
}

namespace {

// Owns one libyaml emitter and the string it fills. The result is moved out at the end, so an
// instance serves one write.
class YamlWriter {
public:
    YamlWriter() {
        yaml_emitter_initialize(&emitter_);
        yaml_emitter_set_output(&emitter_, &YamlWriter::write_handler, this);
        // Characters outside ASCII are written as they are instead of as escapes.
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_width(&emitter_, -1);  // no folding of long lines
        yaml_emitter_set_indent(&emitter_, 2);
    }
    ~YamlWriter() { yaml_emitter_delete(&emitter_); }
    // The emitter holds this object's address as its output target, so a copy would write into the
    // original and free its buffers twice.
    YamlWriter(YamlWriter const&) = delete;
    YamlWriter& operator=(YamlWriter const&) = delete;

    // The emitter demands this nesting of events: stream, document, node, then the ends in
    // reverse. The 1 passed for the document start and end marks them implicit, which leaves out
    // the markers.
    std::expected<std::string, std::string> write(YamlNode const& root) {
        yaml_event_t event;
        yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
        if (!emit(event)) return std::unexpected(error_text());
        yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
        if (!emit(event)) return std::unexpected(error_text());
        if (!node(root)) return std::unexpected(error_text());
        yaml_document_end_event_initialize(&event, 1);
        if (!emit(event)) return std::unexpected(error_text());
        yaml_stream_end_event_initialize(&event);
        if (!emit(event)) return std::unexpected(error_text());
        return std::move(out_);
    }

private:
    static int write_handler(void* data, unsigned char* buffer, std::size_t size) {
        static_cast<YamlWriter*>(data)->out_.append(reinterpret_cast<char const*>(buffer), size);
        return 1;
    }

    // The emitter takes over the event even when it fails, so callers never delete it.
    bool emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

    std::string error_text() const {
        return emitter_.problem ? std::string(emitter_.problem) : std::string("YAML emitter failed");
    }

    bool node(YamlNode const& n) {
        yaml_event_t event;
        switch (n.kind) {
        case YamlNode::Kind::Scalar: {
            // The initializer wants a mutable pointer but copies the text, so the node is not
            // changed.
            auto* text = reinterpret_cast<yaml_char_t*>(const_cast<char*>(n.value.data()));
            int const length = static_cast<int>(n.value.size());
            // With a free style the emitter still quotes a plain node whose text cannot stand
            // unquoted, such as "a: b". A node that is not plain is forced into double quotes, so
            // the text "true" does not come back as a boolean.
            if (n.plain)
                yaml_scalar_event_initialize(&event, nullptr, nullptr, text, length, 1, 1, YAML_ANY_SCALAR_STYLE);
            else
                yaml_scalar_event_initialize(&event, nullptr, nullptr, text, length, 0, 1,
                                             YAML_DOUBLE_QUOTED_SCALAR_STYLE);
            return emit(event);
        }
        case YamlNode::Kind::Sequence: {
            auto style = n.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
            yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, style);
            if (!emit(event)) return false;
            for (auto const& item : n.items)
                if (!node(item)) return false;
            yaml_sequence_end_event_initialize(&event);
            return emit(event);
        }
        case YamlNode::Kind::Mapping: {
            auto style = n.members.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
            yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, style);
            if (!emit(event)) return false;
            for (auto const& [key, value] : n.members) {
                YamlNode key_node;
                key_node.value = key;
                // The tree does not record how a key was written, so it is decided anew: "name"
                // may be plain, while "12" would resolve to an integer and is quoted.
                key_node.plain = plain_scalar_type(key) == PlainScalarType::Text;
                if (!node(key_node) || !node(value)) return false;
            }
            yaml_mapping_end_event_initialize(&event);
            return emit(event);
        }
        }
        return false;
    }

    yaml_emitter_t emitter_{};
    std::string out_;
};

}  // namespace

std::expected<std::string, std::string> emit_yaml(YamlNode const& root) {
    YamlWriter writer;
    return writer.write(root);
}

// Quoted "null" or "" is text, since only plain scalars resolve to null.
bool is_null_scalar(YamlNode const& n) {
    return n.kind == YamlNode::Kind::Scalar && n.plain &&
           (n.value.empty() || n.value == "~" || n.value == "null" || n.value == "Null" || n.value == "NULL");
}

// What a plain scalar reads as besides text, for type errors.
std::optional<std::string> plain_non_text(YamlNode const& n) {
    // Narrower than plain_scalar_type: floats, hex and octal numbers give no result here, so
    // read_text accepts a plain 1.5 as the text "1.5".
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
    // A plain 12 fails with "invalid type: integer `12`, expected a string", while a quoted "12"
    // is returned.
    if (n.kind != YamlNode::Kind::Scalar || plain_non_text(n))
        return std::unexpected(fmt::format("invalid type: {}, expected a string", node_description(n)));
    return n.value;
}

std::expected<std::vector<std::string>, std::string> read_list(YamlNode const& n) {
    // A single scalar is not wrapped into a list, and a key without a value is refused as a null.
    // An empty sequence gives an empty list.
    if (n.kind != YamlNode::Kind::Sequence)
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", node_description(n)));
    std::vector<std::string> out;
    for (auto const& item : n.items) {
        auto text = read_text(item);
        // The first bad item fails the whole list; no partial result is returned.
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace ravel::documentation
