/*
 * Turns JSON values into one fixed byte form and accepts received text only if it already has that
 * form. The recursive render does the work for both directions: canonicalize returns its output,
 * and check_canonical_text parses, renders again and compares. Failures inside render are plain
 * false values, which the two callers turn into the closed-schema message.
 */
#include "task_sync/canonical_json.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "json/json.h"

namespace ravel::task_sync {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    static char const* hex = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// On false, out may hold a partial text, so callers must discard it.
bool render(Json const& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return true;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
        case Json::value_t::number_unsigned: {
            auto n = value.get<std::uint64_t>();
            if (n > kMaxUint53) return false;
            out += std::to_string(n);
            return true;
        }
        case Json::value_t::string: {
            auto const& s = value.get_ref<std::string const&>();
            if (!is_valid_utf8(s)) return false;
            append_escaped(out, s);
            return true;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (auto const& element : value) {
                if (!first) out += ',';
                first = false;
                if (!render(element, out)) return false;
            }
            out += ']';
            return true;
        }
        case Json::value_t::object: {
            std::vector<std::pair<std::string_view, Json const*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
            // std::string_view compares as unsigned bytes (char_traits<char>).
            std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
            // Sorting has put equal keys side by side, so comparing neighbours finds duplicates.
            for (std::size_t i = 1; i < members.size(); ++i)
                if (members[i].first == members[i - 1].first) return false;
            out += '{';
            bool first = true;
            for (auto const& [key, member] : members) {
                if (!first) out += ',';
                first = false;
                if (!is_valid_utf8(key)) return false;
                append_escaped(out, key);
                out += ':';
                if (!render(*member, out)) return false;
            }
            out += '}';
            return true;
        }
        default: return false;  // signed integers, floating point, binary, discarded
    }
}

}  // namespace

// The error type does not depend on the value type, so the result can be returned from functions
// with different Outcome types.
std::unexpected<std::string> closed_schema() { return std::unexpected(std::string(kClosedSchemaMessage)); }

// The unsigned argument matters: a Json built from a plain int is held as signed, and render
// refuses signed numbers even when they are positive.
Json json_u64(std::uint64_t value) { return Json(value); }

Outcome<std::string> canonicalize(Json const& value) {
    std::string out;
    if (!render(value, out)) return closed_schema();
    return out;
}

Outcome<Json> check_canonical_text(std::string_view plaintext) {
    // Bounds the input before the UTF-8 scan and the parse.
    if (plaintext.size() > plaintext_limit(FrameKind::Standard)) return closed_schema();
    if (!is_valid_utf8(plaintext)) return closed_schema();
    auto parsed = parse_json(plaintext, DuplicateKeys::Reject);
    if (!parsed) return closed_schema();
    std::string rendered;
    // Any difference in spelling is refused: {"a": 1} renders without the space and no longer
    // matches, and unsorted keys fail in the same way.
    if (!render(*parsed, rendered) || rendered != plaintext) return closed_schema();
    return std::move(*parsed);
}

}  // namespace ravel::task_sync
