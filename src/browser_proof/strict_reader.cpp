/*
 * Parses JSON text, checks it against a schema table and rebuilds it in the form the table
 * prescribes. The check descends recursively through records, lists and maps, and its first
 * failure carries a pointer to the offending node. To report a line and column, that pointer
 * becomes a pre-order number, and a second scan over the raw text finds the value with the same
 * number. This works only while the parsed document stays alive, unchanged and with its duplicate
 * keys. The generic reader skips the table and collapses duplicates instead.
 */
#include "browser_proof/strict_reader.h"

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "json/read.h"

namespace ravel::browser_proof {

namespace {

// The pointer must refer to a node of the parsed document itself, because the position is later
// found by address. The address of a copy would match nothing and the error would be placed at the
// end of the text.
std::unexpected<Failure> fail(std::string message, Json const* at) {
    return std::unexpected(Failure{std::move(message), at});
}

// Accepts a name either as a plain string or as an object whose single member has that name and a
// null value, so "a" and {"a": null} both come out as the string "a".
std::expected<Json, Failure> check_enum(Json const& v, std::span<std::string_view const> names) {
    std::string_view name;
    if (v.is_string()) {
        name = v.get_ref<std::string const&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = v.begin().key();
    } else {
        return fail("expected value", &v);
    }
    for (auto n : names)
        if (n == name) return Json(std::string(n));
    return fail(json::unknown_variant(name, names), &v);
}

// The least length of a record written as an array. Positions cannot be skipped, so everything up
// to the last required field must be there: with required, optional, required, default the result
// is 3.
std::size_t required_prefix(RecordSchema const& s) {
    if (s.array_needs_all) return s.fields.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.fields.size(); ++i)
        if (s.fields[i].presence == Presence::Required) n = i + 1;
    return n;
}

// A member's value as given; null of an optional member is none.
std::expected<std::optional<Json>, Failure> check_member(Json const& v, Field const& f) {
    // Null under any other presence goes on to the type check, which is how a list that may be
    // absent still refuses null.
    if (v.is_null() && f.presence == Presence::Optional) return std::optional<Json>{};
    auto checked = check(v, *f.type);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<Json>(std::move(*checked));
}

// Reads a record's members from v (object or array form). skip_key names a
// member that belongs to the caller (the tag of a tagged record).
std::expected<Json, Failure> check_record(Json const& v, RecordSchema const& s, std::string_view skip_key = {}) {
    auto const& fields = s.fields;
    // The two vectors differ for an optional member given as null: it is seen but has no value.
    // Defaults depend on seen, so such a null is not taken for an absent member.
    std::vector<std::optional<Json>> got(fields.size());
    std::vector<bool> seen(fields.size(), false);
    // Elements are matched to fields by position, so the order of the table is part of the input
    // format. A tagged record has no array form, as its tag has no position.
    if (v.is_array() && skip_key.empty()) {
        if (v.size() > fields.size()) return fail("trailing characters", &v[fields.size()]);
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto m = check_member(v[i], fields[i]);
            if (!m) return std::unexpected(std::move(m.error()));
            got[i] = std::move(*m);
            seen[i] = true;
        }
        // The length is judged after the elements, so a wrong element is reported before a short
        // array.
        if (v.size() < required_prefix(s))
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), s.name,
                                    fields.size()),
                        &v);
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string const& key = it.key();
            if (!skip_key.empty() && key == skip_key) continue;
            std::size_t match = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
                    match = i;
                    break;
                }
            }
            // Unknown members are passed over: their values are not checked and do not reach the
            // output.
            if (match == fields.size()) continue;
            // A key and its alias count as the same field, so giving both is a duplicate. The
            // message uses the main key even when the alias was repeated.
            if (seen[match]) return fail(json::duplicate_field(fields[match].key), &it.value());
            seen[match] = true;
            auto m = check_member(it.value(), fields[match]);
            if (!m) return std::unexpected(std::move(m.error()));
            got[match] = std::move(*m);
        }
        // Runs after the whole object is read, so a bad value anywhere in it is reported before a
        // missing field.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].presence == Presence::Required) return fail(json::missing_field(fields[i].key), &v);
    } else {
        return fail(json::invalid_type(v, fmt::format("struct {}", s.name)), &v);
    }
    Json out = Json::object();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        Field const& f = fields[i];
        std::optional<Json>& value = got[i];
        // Also fills the tail of an array that stops before its last fields.
        if (!seen[i]) {
            if (f.presence == Presence::DefaultEmpty) value = Json::array();
            if (f.presence == Presence::Default) value = Json(std::string(f.default_text));
        }
        if (!value) continue;  // none is never written
        // Applies to a list given as empty as well as to one filled in by default.
        if (f.output == Output::SkipIfEmpty && value->is_array() && value->empty()) continue;
        // Members are written under the main key and in table order, whatever alias or order the
        // input used.
        out[std::string(f.key)] = std::move(*value);
    }
    return out;
}

std::expected<Json, Failure> check_tagged(Json const& v, TaggedSchema const& t) {
    if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum"), &v);
    Json const* tag = nullptr;
    // The whole object is scanned because the tag may stand anywhere and a second one must be
    // refused.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() != t.tag) continue;
        if (tag) return fail(json::duplicate_field(t.tag), &it.value());
        tag = &it.value();
    }
    if (!tag) return fail(json::missing_field(t.tag), &v);
    if (!tag->is_string()) return fail(json::invalid_type(*tag, "variant identifier"), tag);
    std::string const& name = tag->get_ref<std::string const&>();
    for (auto const& variant : t.variants) {
        if (variant.name != name) continue;
        // The object is passed on whole, with the tag named as the member to skip, so that failure
        // pointers still lead into the original document.
        auto rest = check_record(v, *variant.record, t.tag);
        if (!rest) return rest;
        Json out = Json::object();
        out[std::string(t.tag)] = name;
        for (auto it = rest->begin(); it != rest->end(); ++it) out[it.key()] = std::move(it.value());
        return out;
    }
    std::vector<std::string_view> names;
    for (auto const& variant : t.variants) names.push_back(variant.name);
    return fail(json::unknown_variant(name, names), tag);
}

// ---- positions ---------------------------------------------------------

// The place of node in a pre-order walk of root (objects and arrays in their
// document order, as parsing keeps them).
bool preorder_index(Json const& root, Json const* node, std::size_t& index) {
    // Nodes are compared by address, and index grows by one for each node passed over. In {"a":
    // [1, 2], "b": 3} the root is 0, the list 1, its elements 2 and 3, and the last value 4. Keys
    // are not counted.
    if (&root == node) return true;
    ++index;
    if (root.is_structured()) {
        for (auto it = root.begin(); it != root.end(); ++it)
            if (preorder_index(it.value(), node, index)) return true;
    }
    return false;
}

// Walks well-formed JSON text value by value in the same pre-order; records
// the end offset of the value numbered target.
class EndFinder {
public:
    EndFinder(std::string_view text, std::size_t target) : text_(text), target_(target) {}

    std::size_t find() {
        value();
        // A target that was not reached falls back to the end of the text.
        return found_ ? end_ : text_.size();
    }

private:
    void ws() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    // A backslash skips the next character too, so an escaped quote does not end the string. The
    // position may run past the end of the text, which is why callers compare it with the size
    // before they read on.
    void string() {
        ++pos_;  // opening quote
        while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
        ++pos_;
    }
    void value() {
        if (found_) return;
        // The number is taken on entry, before any child, so a container comes before its
        // contents. This must stay in step with preorder_index, or errors point at the wrong
        // value.
        std::size_t const number = count_++;
        ws();
        if (pos_ >= text_.size()) return;
        char const c = text_[pos_];
        if (c == '{' || c == '[') {
            char const close = c == '{' ? '}' : ']';
            ++pos_;
            ws();
            // An empty container needs its own branch: the loop below would count a child that
            // does not exist and shift every later number.
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
            } else {
                for (;;) {
                    if (c == '{') {
                        ws();
                        string();
                        ws();
                        ++pos_;  // colon
                    }
                    value();
                    // Once the target is found, the outer levels return without moving or
                    // recording anything more.
                    if (found_) return;
                    ws();
                    if (pos_ >= text_.size()) return;
                    // Consumes one character, either the closing bracket, which ends the loop, or
                    // the comma before the next item.
                    if (text_[pos_++] == close) break;
                }
            }
        } else if (c == '"') {
            string();
        } else {
            // Numbers, true, false and null have no closing mark, so they run up to the next
            // separator, bracket or white space.
            while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
                   text_[pos_] != ' ' && text_[pos_] != '\n' && text_[pos_] != '\r' && text_[pos_] != '\t')
                ++pos_;
        }
        if (number == target_) {
            found_ = true;
            end_ = pos_;
        }
    }

    std::string_view text_;
    std::size_t target_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
    bool found_ = false;
    std::size_t end_ = 0;
};

// Lines count from 1, and the column is the number of bytes since the last line break. Given the
// offset just past a value, that is the 1-based column of its last byte. An offset beyond the text
// stops at its end.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

std::string at_position(std::string_view message, std::string_view text, std::size_t offset) {
    auto [line, column] = line_column(text, offset);
    return fmt::format("{} at line {} column {}", message, line, column);
}

// The parser's text without its library prefix; trailing text and an early
// end keep the usual short names.
std::string syntax_message(std::string const& raw) {
    // This test must come first, since "unexpected end of input" also contains the phrase looked
    // for on the next line.
    if (raw.find("unexpected end of input") != std::string::npos) return "EOF while parsing a value";
    if (raw.find("expected end of input") != std::string::npos) return "trailing characters";
    auto colon = raw.find(": ");
    // Cuts after the first ": ", and only when the text opens with the library's exception tag, so
    // other messages keep their colons.
    if (raw.rfind("[json.exception", 0) == 0 && colon != std::string::npos) return raw.substr(colon + 2);
    return raw;
}

std::expected<Json, std::string> parse_document(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(at_position("expected value", text, 1));
    // Duplicates are kept for two reasons: the record check must see a repeated field to refuse
    // it, and the node numbers must agree with a scan of the raw text.
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) {
        JsonParseError const& e = parsed.error();
        std::string message = syntax_message(e.message);
        std::size_t line = e.line, column = e.column;
        // A line of 0 is taken as no position from the parser, and the end of the text is used
        // instead.
        if (line == 0) std::tie(line, column) = line_column(text, text.size());
        return std::unexpected(fmt::format("{} at line {} column {}", message, line, column));
    }
    return std::move(*parsed);
}

}  // namespace

// Returns a rebuilt value and leaves the input untouched. Nested types come back here through the
// record, list and map branches, so the depth of recursion follows the nesting of the table and
// the input.
std::expected<Json, Failure> check(Json const& v, Type const& t) {
    switch (t.kind) {
    case Kind::Text:
        if (!v.is_string()) return fail(json::invalid_type(v, "a string"), &v);
        return v;
    case Kind::U32: {
        auto r = json::read_unsigned(v, 0xFFFFFFFFu, "u32");
        if (!r) return fail(std::move(r.error()), &v);
        return Json(*r);
    }
    case Kind::Bool:
        if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"), &v);
        return v;
    case Kind::Enum: return check_enum(v, t.names);
    case Kind::Record: return check_record(v, *t.record);
    case Kind::Tagged: return check_tagged(v, *t.tagged);
    case Kind::List: {
        if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"), &v);
        Json out = Json::array();
        for (auto const& e : v) {
            auto checked = check(e, *t.element);
            // The failure is passed up as it is, so it still points at the element and not at the
            // list around it.
            if (!checked) return checked;
            out.push_back(std::move(*checked));
        }
        return out;
    }
    case Kind::Map: {
        if (!v.is_object()) return fail(json::invalid_type(v, "a map"), &v);
        // A repeated key keeps its last value; keys come out in byte order.
        std::map<std::string, Json> entries;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Each occurrence of a repeated key is checked, even one that a later value replaces:
            // in a map of text, {"a": 1, "a": "x"} fails at the 1.
            auto checked = check(it.value(), *t.element);
            if (!checked) return checked;
            entries.insert_or_assign(it.key(), std::move(*checked));
        }
        Json out = Json::object();
        for (auto& [k, e] : entries) out[k] = std::move(e);
        return out;
    }
    }
    return fail("unsupported type", &v);
}

std::expected<Json, std::string> read_strict(std::string_view text, Type const& type) {
    auto doc = parse_document(text);
    if (!doc) return doc;
    auto checked = check(*doc, type);
    if (checked) return std::move(*checked);
    std::size_t index = 0;
    // The end of the text is the position used when the failure has no node or the node is not
    // found in the document.
    std::size_t offset = text.size();
    if (checked.error().at && preorder_index(*doc, checked.error().at, index))
        offset = EndFinder(text, index).find();
    return std::unexpected(at_position(checked.error().message, text, offset));
}

std::expected<Json, std::string> read_generic(std::string_view text) {
    auto doc = parse_document(text);
    // Collapsing waits until parsing has succeeded; a syntax error is returned with the same
    // message and position as in the strict reader.
    if (doc) collapse_duplicate_keys(*doc);
    return doc;
}

}  // namespace ravel::browser_proof
