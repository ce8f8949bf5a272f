/*
 * Decodes UTF-8 one character at a time and builds whitespace collapsing on top of that. Malformed
 * input is reported with length 1, so a caller that advances by the returned length always moves
 * forward and tries again at the next byte.
 */
#include "approval/code_points.h"

namespace ravel::approval {

CodePoint code_point_at(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (pos + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: the bytes C0 80 decode to 0,
    // below the two-byte minimum of 0x80.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
    return {value, length};
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_control_code_point(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string normalize_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        CodePoint cp = code_point_at(text, pos);
        if (is_unicode_white_space(cp.value)) {
            // The space is only noted here and written once more text follows, so none lands at
            // either end: " a  b " becomes "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            // Copies the source bytes, so an ill-formed byte passes through unchanged.
            out.append(text.substr(pos, cp.length));
        }
        pos += cp.length;
    }
    return out;
}

}  // namespace ravel::approval
