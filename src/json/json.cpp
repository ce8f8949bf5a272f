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

std::string too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kMaxDepth); }

// A text quoted in a refusal is cut to its first and last few bytes (at
// character boundaries) around an ellipsis: a string of many megabytes
// refused at its end is told in a line.
constexpr std::size_t kExcerptEnds = 40;

std::string excerpt(std::string_view text) {
    if (text.size() <= 2 * kExcerptEnds + 20) return std::string(text);
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t head = kExcerptEnds, tail = text.size() - kExcerptEnds;
    for (int i = 0; i < 3 && head > 0 && continuation(head); ++i) --head;
    for (int i = 0; i < 3 && tail < text.size() && continuation(tail); ++i) ++tail;
    std::string out(text.substr(0, head));
    out += "\u2026";
    out += text.substr(tail);
    return out;
}

// A reader's message with the token it quotes cut to an excerpt.
std::string with_excerpt(std::string message, std::string const& token) {
    if (token.size() <= 2 * kExcerptEnds + 20) return message;
    std::size_t const at = message.rfind(token);
    if (at == std::string::npos) return message;
    return message.replace(at, token.size(), excerpt(token));
}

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
    bool parse_error(std::size_t position, std::string const& last_token, nlohmann::detail::exception const& ex) {
        error_ = with_excerpt(ex.what(), last_token);
        // A syntax error is placed; an out-of-range number is not.
        if (dynamic_cast<nlohmann::detail::parse_error const*>(&ex)) position_ = position;
        return false;
    }

    std::string const& error() const { return error_; }
    /// Where the reader stopped (bytes read) at a syntax error.
    std::optional<std::size_t> position() const { return position_; }

private:
    bool too_deep() {
        if (stack_.size() < kMaxDepth) return false;
        error_ = too_deep_text();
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
    std::optional<std::size_t> position_;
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

// The last top-level member named key among the outermost object's members
// the tape read whole (its tokens up to members_end).
std::optional<Json> member_read_whole(json::TokenTape const& tape, std::size_t members_end, std::string_view key) {
    if (tape.size == 0 || tape.tokens[0].kind != json::TapeTok::Object) return std::nullopt;
    std::optional<Json> found;
    for (std::size_t j = 1; j + 1 < members_end; j = tape.after(j + 1))
        if (tape.tokens[j].text == key) found = json::collapsed_value(tape, j + 1);
    return found;
}

// A text read as pieces of another one, the bytes between them passed over.
class PiecesIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    PiecesIterator() = default;
    PiecesIterator(std::vector<std::string_view> const* pieces, std::size_t piece)
        : pieces_(pieces), piece_(piece) {
        skip_empty();
    }
    char const& operator*() const { return (*pieces_)[piece_][at_]; }
    PiecesIterator& operator++() {
        if (++at_ == (*pieces_)[piece_].size()) {
            ++piece_;
            at_ = 0;
            skip_empty();
        }
        return *this;
    }
    PiecesIterator operator++(int) {
        PiecesIterator was = *this;
        ++*this;
        return was;
    }
    bool operator==(PiecesIterator const& o) const { return piece_ == o.piece_ && at_ == o.at_; }

private:
    void skip_empty() {
        while (piece_ < pieces_->size() && (*pieces_)[piece_].empty()) ++piece_;
    }
    std::vector<std::string_view> const* pieces_ = nullptr;
    std::size_t piece_ = 0;
    std::size_t at_ = 0;
};

// Reads a text for its first fault alone, building nothing, with
// CheckingSax's depth.
class RefusalSax {
public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, std::string const&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool key(std::string&) { return true; }
    bool start_object(std::size_t) { return deeper(); }
    bool start_array(std::size_t) { return deeper(); }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }
    bool parse_error(std::size_t position, std::string const& last_token, nlohmann::detail::exception const& ex) {
        message = with_excerpt(ex.what(), last_token);
        if (dynamic_cast<nlohmann::detail::parse_error const*>(&ex)) this->position = position;
        return false;
    }

    std::string message;
    std::optional<std::size_t> position;
    bool too_deep = false;

private:
    bool deeper() {
        if (depth_++ < kMaxDepth) return true;
        too_deep = true;
        return false;
    }
    std::size_t depth_ = 0;
};

// Where a refusal's message gives the column, that column moved by extra.
std::string column_moved(std::string message, std::size_t extra) {
    if (extra == 0) return message;
    constexpr std::string_view kColumn = ", column ";
    std::size_t const line = message.find("parse error at line ");
    if (line == std::string::npos) return message;
    std::size_t const at = message.find(kColumn, line);
    if (at == std::string::npos) return message;
    std::size_t const digits = at + kColumn.size();
    std::size_t end = digits;
    std::size_t column = 0;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9')
        column = column * 10 + static_cast<std::size_t>(message[end++] - '0');
    if (end == digits) return message;
    return message.replace(digits, end - digits, std::to_string(column + extra));
}

// The offsets within a string's contents where a character or an escape
// (a surrogate pair as one) begins, from..to: the first at keep bytes past
// its start and the last keep bytes before to.
std::pair<std::size_t, std::size_t> string_cut(std::string_view text, std::size_t from, std::size_t to,
                                               std::size_t keep) {
    std::size_t first = std::string_view::npos, last = from;
    for (std::size_t i = from; i < to;) {
        if (first == std::string_view::npos && i >= from + keep) first = i;
        if (i + keep <= to) last = i;
        auto const c = static_cast<unsigned char>(text[i]);
        std::size_t n = 1;
        if (c == '\\') {
            n = i + 1 < to && text[i + 1] == 'u' ? 6 : 2;
            if (n == 6 && i + 12 <= to && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
                std::string_view("89abAB").find(text[i + 3]) != std::string_view::npos && text[i + 6] == '\\')
                n = 12;
        } else if (c >= 0xC0) {
            n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        }
        i += n;
    }
    if (first == std::string_view::npos || last <= first) return {0, 0};
    return {first, last};
}

// A refused text told as parse_json tells it, read again without what it
// read whole before the fault: each long string passed over (read as ""),
// and the long string the fault lies in read from its first and last bytes.
std::expected<Json, JsonParseError> retold_refusal(std::string_view text, json::TapeRefusal const& refusal) {
    constexpr std::size_t kKeep = 256;
    std::vector<std::pair<std::size_t, std::size_t>> passed = refusal.long_strings;
    if (refusal.open_string && refusal.fault > *refusal.open_string + json::kLongString) {
        auto const [from, to] = string_cut(text, *refusal.open_string, refusal.fault, kKeep);
        if (to > from) passed.emplace_back(from, to);
    }
    std::vector<std::string_view> pieces;
    std::size_t kept_to = 0, passed_bytes = 0, passed_on_line = 0;
    std::size_t const line_start = [&] {
        std::size_t const nl = text.substr(0, std::min(refusal.fault, text.size())).rfind('\n');
        return nl == std::string_view::npos ? 0 : nl + 1;
    }();
    for (auto const& [from, to] : passed) {
        pieces.push_back(text.substr(kept_to, from - kept_to));
        kept_to = to;
        passed_bytes += to - from;
        if (from >= line_start) passed_on_line += to - from;
    }
    pieces.push_back(text.substr(kept_to));
    std::size_t const last_passed = kept_to - passed_bytes;  // where the last passed bytes were, in the pieces

    RefusalSax sax;
    bool const read = Json::sax_parse(PiecesIterator(&pieces, 0), PiecesIterator(&pieces, pieces.size()), &sax,
                                      nlohmann::detail::input_format_t::json, true);
    // Where the reader finds no fault, or finds it before bytes passed over,
    // the two readers part: the whole text is read the checking way.
    if (read || (!sax.too_deep && sax.position && *sax.position < last_passed)) return parse_json(text);
    if (sax.too_deep) return std::unexpected(JsonParseError{too_deep_text(), 0, 0});
    JsonParseError err;
    err.message = sax.message.empty() ? "invalid JSON" : column_moved(std::move(sax.message), passed_on_line);
    if (sax.position) {
        std::size_t const at = *sax.position + passed_bytes;
        auto [l, c] = position_of(text, at == 0 ? 0 : at - 1);
        err.line = l;
        err.column = c;
    }
    return std::unexpected(std::move(err));
}

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text, DuplicateKeys duplicates) {
    Json root;
    CheckingSax sax(root, duplicates);
    // The reader places a syntax error by the bytes it had read; a refusal of
    // the checks here (a repeated key, the depth) has no place.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        JsonParseError err;
        err.message = sax.error().empty() ? "invalid JSON" : sax.error();
        if (auto const at = sax.position()) {
            auto [l, c] = position_of(text, *at == 0 ? 0 : *at - 1);
            err.line = l;
            err.column = c;
        }
        return std::unexpected(std::move(err));
    }
    return root;
}

std::expected<Json, JsonParseError> parse_json_fast(std::string_view text, SpareText* spare,
                                                    MemberBeforeFault* member) {
    // The token tape reads strict JSON as parse_json does (to the same
    // depth, surrogate pairs decoded, lone halves refused); a text it refuses
    // is told as parse_json tells it.
    std::optional<json::TapeRefusal> refusal(std::in_place);
    {
        json::TokenTape tape;
        tape.spare = spare;
        std::string error;
        if (json::tokenize_json_line(tape, text, error, json::LoneSurrogates::Refuse, kMaxDepth, &*refusal))
            return json::take_collapsed_value(tape, 0);
        if (member) member->value = member_read_whole(tape, refusal->top_members, member->key);
        // The tape and its strings go before the refusal is retold.
    }
    if (refusal->too_deep) return std::unexpected(JsonParseError{too_deep_text(), 0, 0});
    return retold_refusal(text, *refusal);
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
