/*
 * Parses a text of consecutive JSON values into JsonValue trees and writes strings back with jq's
 * escapes. A recursive descent parser moves one shared position through the input; each parsing
 * step starts at that position and leaves it just after what it accepted. Any failure gives up the
 * whole text, including values already parsed. Decoded strings pass through the same UTF-8 decoder
 * that serves the public helpers, so all of them agree on what counts as an invalid sequence.
 */
#include "hook_json.h"

#include <cstdint>
#include <cstdio>
#include <set>

namespace ravel::hook {

namespace {

// Compared with a depth that starts at 0 for the outermost value; it bounds the recursion, and so
// the stack, on deeply nested input.
constexpr int kMaxDepth = 256;
constexpr int kContinuation = 255;

// The length of the UTF-8 sequence a byte starts (0: never valid,
// kContinuation: a continuation byte), as jq's decoder classifies bytes.
int coding_length(unsigned char byte) {
    if (byte < 0x80) return 1;
    if (byte <= 0xBF) return kContinuation;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII characters, and bytes above 0xF4 only
    // code points past U+10FFFF.
    if (byte <= 0xC1) return 0;
    if (byte <= 0xDF) return 2;
    if (byte <= 0xEF) return 3;
    if (byte <= 0xF4) return 4;
    return 0;
}

// Decodes the sequence at in: its code point (-1 when invalid) and the bytes
// it takes. A sequence cut short by the end of the text takes the rest of it.
std::pair<std::int32_t, std::size_t> next_code_point(std::string_view text, std::size_t in) {
    auto const first = static_cast<unsigned char>(text[in]);
    int length = coding_length(first);
    if (length == 1) return {first, 1};
    if (length == 0 || length == kContinuation) return {-1, 1};
    // The remaining bytes are taken without being looked at, so E2 82 at the end of the text
    // counts as one invalid sequence, not two.
    if (in + static_cast<std::size_t>(length) > text.size()) return {-1, text.size() - in};
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr std::int32_t kFirstCodePoint[] = {0, 0, 0x80, 0x800, 0x10000};
    // Keeps the payload bits of the first byte; each continuation byte then adds six. For E2 82 AC
    // this goes 0x2, 0x82, 0x20AC.
    std::int32_t code_point = first & kLeadBits[length];
    for (int i = 1; i < length; ++i) {
        auto const byte = static_cast<unsigned char>(text[in + static_cast<std::size_t>(i)]);
        // Takes only the bytes before the offending one, so that byte is decoded afresh: in E2 41
        // 42 the E2 is invalid alone and "AB" survives.
        if (coding_length(byte) != kContinuation) return {-1, static_cast<std::size_t>(i)};
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    // Rejects overlong forms, surrogates and values out of range, but still takes the full length.
    // E0 80 80 decodes to 0, below the 0x800 that three bytes must reach, and so counts as one
    // invalid sequence.
    if (code_point < kFirstCodePoint[length] || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF)
        code_point = -1;
    return {code_point, static_cast<std::size_t>(length)};
}

// Encodes surrogates too, without complaint; parse_string relies on the later replacement to turn
// them into U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps a view of the input, which must outlive the parser. The resulting values own their
// strings, and their spans are offsets into that input.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<std::vector<JsonValue>> values() {
        std::vector<JsonValue> out;
        // Values need no separator where the grammar keeps them apart, as in "{}[]". Empty or
        // blank text gives an empty list, not a failure.
        for (skip_space(); pos_ < text_.size(); skip_space()) {
            JsonValue value;
            if (!parse_value(value, 0)) return std::nullopt;
            out.push_back(std::move(value));
        }
        return out;
    }

private:
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Expects the position on the value's first character, with white space already skipped, so
    // that begin and end enclose exactly the value's text. A number is only checked, not
    // converted; its span is what remains of it.
    bool parse_value(JsonValue& value, int depth) {
        if (depth > kMaxDepth || pos_ >= text_.size()) return false;
        value.begin = pos_;
        bool ok = false;
        switch (text_[pos_]) {
        case '{': ok = parse_object(value, depth); break;
        case '[': ok = parse_array(value, depth); break;
        case '"':
            value.kind = JsonValue::Kind::String;
            ok = parse_string(value.text);
            break;
        case 't':
            value.kind = JsonValue::Kind::True;
            ok = literal("true");
            break;
        case 'f':
            value.kind = JsonValue::Kind::False;
            ok = literal("false");
            break;
        case 'n':
            value.kind = JsonValue::Kind::Null;
            ok = literal("null");
            break;
        default:
            value.kind = JsonValue::Kind::Number;
            ok = parse_number();
        }
        value.end = pos_;
        return ok;
    }

    bool digits() {
        std::size_t const start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    bool parse_number() {
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        // A leading zero must stand alone: in "012" the 0 is taken and the check at the end then
        // fails on the 1.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        // A number runs into the next structural character or white space.
        if (pos_ < text_.size()) {
            char const c = text_[pos_];
            if (c != ',' && c != ']' && c != '}' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
        }
        return true;
    }

    // Moves the position only when all four digits are good.
    bool hex4(std::uint32_t& out) {
        if (pos_ + 4 > text_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int const d = hex_digit(text_[pos_ + static_cast<std::size_t>(i)]);
            if (d < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(d);
        }
        pos_ += 4;
        return true;
    }

    // A string's bytes: escapes decoded, raw bytes kept, then every invalid
    // sequence replaced. A high surrogate escape not followed by a low one
    // fails the text; a lone low one becomes U+FFFD.
    bool parse_string(std::string& out) {
        // Steps over the opening quote, which the caller has already checked.
        ++pos_;
        std::string raw;
        while (pos_ < text_.size()) {
            char const c = text_[pos_++];
            if (c == '"') {
                out = replace_invalid_utf8(raw);
                return true;
            }
            // Raw control characters must be escaped in JSON. The cast keeps bytes from 0x80 up
            // from looking negative and failing here.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                raw += c;
                continue;
            }
            if (pos_ >= text_.size()) return false;
            switch (char const e = text_[pos_++]) {
            case '"':
            case '\\':
            case '/': raw += e; break;
            case 'b': raw += '\b'; break;
            case 'f': raw += '\f'; break;
            case 'n': raw += '\n'; break;
            case 'r': raw += '\r'; break;
            case 't': raw += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
                    pos_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + (((cp - 0xD800) << 10) | (low - 0xDC00));
                }
                append_utf8(raw, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool parse_array(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::Array;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            JsonValue item;
            // After a comma a value is required, so "[1,]" fails: the bracket is taken for a
            // number and has no digits.
            if (!parse_value(item, depth + 1)) return false;
            value.items.push_back(std::move(item));
            skip_space();
            if (pos_ >= text_.size()) return false;
            char const c = text_[pos_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    bool parse_object(JsonValue& value, int depth) {
        value.kind = JsonValue::Kind::Object;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            // Also refuses a comma before the closing brace, since a key must follow.
            if (pos_ >= text_.size() || text_[pos_] != '"') return false;
            std::string key;
            if (!parse_string(key)) return false;
            skip_space();
            if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
            skip_space();
            JsonValue member;
            if (!parse_value(member, depth + 1)) return false;
            // Repeated keys are all kept, which is what lets has_repeated_key find them.
            value.members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (pos_ >= text_.size()) return false;
            char const c = text_[pos_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// Goes through the whole list instead of stopping at the first match, so the last one wins. The
// pointer leads into members and is good only while that vector is unchanged; a value that is not
// an object has no members and gives null.
JsonValue const* JsonValue::member(std::string_view key) const {
    JsonValue const* found = nullptr;
    for (auto const& [name, value] : members)
        if (name == key) found = &value;
    return found;
}

bool JsonValue::has_repeated_key() const {
    std::set<std::string_view> seen;
    for (auto const& entry : members)
        if (!seen.insert(entry.first).second) return true;
    return false;
}

std::optional<std::vector<JsonValue>> parse_json_values(std::string_view text) { return Parser(text).values(); }

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto const [cp, length] = next_code_point(bytes, pos);
        if (cp < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(pos, length));
        // The decoder takes at least one byte even when invalid, so the loop always moves on.
        pos += length;
    }
    return out;
}

std::size_t valid_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    auto const [cp, length] = next_code_point(text, 0);
    return cp < 0 ? 0 : length;
}

std::string jq_quoted(std::string_view utf8) {
    std::string out = "\"";
    out.reserve(utf8.size() + 2);
    for (char const c : utf8) {
        // Unsigned, so that bytes of multi-byte sequences don't fall under the control character
        // test and are copied as they are.
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", byte);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace ravel::hook
