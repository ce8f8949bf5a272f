#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.h"
#include "json/byte_scan.h"
#include "json/token_tape.h"

namespace ravel {

namespace {

// Deeper documents are refused: copying or comparing a value recurses once
// per level, so an unbounded depth could exhaust the stack of whoever holds
// the value later. No document the application reads comes near it.
constexpr std::size_t kMaxDepth = 512;

// Builds a Json value like nlohmann's own DOM parser, but refuses a key that
// occurs twice in one object when asked to, and a document nested deeper
// than kMaxDepth.
class CheckingSax {
public:
    CheckingSax(Json& root, DuplicateKeys dup) : root_(root), dup_(dup) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, std::string const&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        if (too_deep()) return false;
        Json* p = place(Json::object());
        stack_.push_back(p);
        return true;
    }
    bool key(std::string& k) {
        Json& obj = *stack_.back();
        if (dup_ == DuplicateKeys::Reject && obj.contains(k)) {
            error_ = fmt::format("duplicate key `{}`", k);
            return false;
        }
        key_ = std::move(k);
        has_key_ = true;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
        Json* p = place(Json::array());
        stack_.push_back(p);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex) {
        error_ = ex.what();
        return false;
    }

    std::string const& error() const { return error_; }
    bool too_deep_refused() const { return too_deep_; }

private:
    bool too_deep() {
        if (stack_.size() < kMaxDepth) return false;
        error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
        too_deep_ = true;
        return true;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        has_key_ = false;
        if (dup_ == DuplicateKeys::KeepAll) {
            auto& members = static_cast<Json::object_t::Container&>(*parent.get_ptr<Json::object_t*>());
            members.emplace_back(key_, std::move(v));
            return &members.back().second;
        }
        auto& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }

    Json& root_;
    DuplicateKeys dup_;
    std::vector<Json*> stack_;
    std::string key_;
    bool has_key_ = false;
    bool too_deep_ = false;
    std::string error_;
};

// Line and column (1-based) of a byte offset.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

// A text as nlohmann's serialiser writes it (without ensure_ascii): quotes,
// backslashes and control characters escaped, everything else as it is;
// false when the text is not UTF-8.
bool write_text(std::string& out, std::string const& text) {
    if (!is_valid_utf8(text)) return false;
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    char const* p = text.data();
    char const* const end = p + text.size();
    while (p != end) {
        char const* run = p;
        p = json::next_special_byte(p, end, false);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        switch (char const c = *p++) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            auto const b = static_cast<unsigned char>(c);
            char const escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out += '"';
    return true;
}

template <class Number>
void write_integer(std::string& out, Number n) {
    char buf[24];
    auto const r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// The compact text of a value as nlohmann's strict serialiser writes it;
// false where that serialiser would throw (a text that is not UTF-8) or a
// value has no text of its own here (binary data).
bool write_value(std::string& out, Json const& v) {
    switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: {
        double const d = v.get<double>();
        if (!std::isfinite(d)) {
            out += "null";
            return true;
        }
        // nlohmann's own shortest round-trip form, as its serialiser writes it.
        char buf[64];
        char* const end = ::nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, end);
        return true;
    }
    case Json::value_t::string: return write_text(out, v.get_ref<std::string const&>());
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (auto const& e : *v.get_ptr<Json::array_t const*>()) {
            if (!first) out += ',';
            first = false;
            if (!write_value(out, e)) return false;
        }
        out += ']';
        return true;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto const& [key, member] : *v.get_ptr<Json::object_t const*>()) {
            if (!first) out += ',';
            first = false;
            if (!write_text(out, key)) return false;
            out += ':';
            if (!write_value(out, member)) return false;
        }
        out += '}';
        return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    }
    return false;
}

}  // namespace

std::expected<Json, JsonParseError> parse_json_fast(std::string_view text, SpareText* spare) {
    // The token tape reads strict JSON as parse_json does, but to a lesser
    // depth; whatever it refuses is left to parse_json, whose failure is the
    // answer. A surrogate escape is always left to it: it alone decides what
    // an unpaired one is.
    json::TokenTape tape;
    tape.spare = spare;
    std::string error;
    if (json::tokenize_json_line(tape, text, error, json::LoneSurrogates::RefuseAny))
        return json::take_collapsed_value(tape, 0);
    return parse_json(text);
}

std::expected<Json, JsonParseError> parse_json(std::string_view text, DuplicateKeys duplicates) {
    Json root;
    CheckingSax sax(root, duplicates);
    // The SAX interface reports the offset only through exceptions of the
    // parser; a lexer error's message already carries "at line L, column C".
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        JsonParseError err;
        err.message = sax.error().empty() ? "invalid JSON" : sax.error();
        // Locate the fault for messages that want it: re-scan to the failing byte
        // (a document refused for its depth is well-formed and has none).
        if (!sax.too_deep_refused()) {
            try {
                Json const located = Json::parse(text);
                (void)located;
            } catch (nlohmann::json::parse_error const& e) {
                auto [l, c] = position_of(text, e.byte == 0 ? 0 : e.byte - 1);
                err.line = l;
                err.column = c;
            } catch (...) {
            }
        }
        return std::unexpected(std::move(err));
    }
    return root;
}

void collapse_duplicate_keys(Json& value) {
    if (value.is_array()) {
        for (auto& e : value) collapse_duplicate_keys(e);
        return;
    }
    if (!value.is_object()) return;
    auto& members = static_cast<Json::object_t::Container&>(*value.get_ptr<Json::object_t*>());
    bool repeated = false;
    for (std::size_t i = 0; i < members.size() && !repeated; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members[j].first == members[i].first) {
                repeated = true;
                break;
            }
    if (repeated) {
        Json merged = Json::object();
        for (auto& [key, member] : members) merged[key] = std::move(member);
        value = std::move(merged);
    }
    for (auto& [key, member] : *value.get_ptr<Json::object_t*>()) collapse_duplicate_keys(member);
}

std::string dump_json(Json const& value) {
    if (auto text = dump_json_strict(value)) return std::move(*text);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> dump_json_strict(Json const& value) {
    std::string out;
    if (!write_value(out, value)) return std::nullopt;
    return out;
}

std::string dump_json_pretty(Json const& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ravel
