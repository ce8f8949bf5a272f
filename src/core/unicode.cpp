#include "core/unicode.h"

#include <algorithm>

#include <iterator>
#include <locale>

#include <utf8.h>

#include "core/text.h"

namespace ravel {

namespace {

// The character classes and case mapping of the C.UTF-8 locale (the
// classic locale knows only ASCII); built once.
std::ctype<wchar_t> const* unicode_ctype() {
    static std::ctype<wchar_t> const* const facet = []() -> std::ctype<wchar_t> const* {
        try {
            static std::locale const locale("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(locale);
        } catch (...) {
            return nullptr;
        }
    }();
    return facet;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
    std::string const valid = utf8_lossy(text);
    std::u32string out;
    utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    utf8::utf32to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

char32_t lower_char(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    auto const* ctype = unicode_ctype();
    return ctype ? static_cast<char32_t>(ctype->tolower(static_cast<wchar_t>(c))) : c;
}

char32_t upper_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    auto const* ctype = unicode_ctype();
    return ctype ? static_cast<char32_t>(ctype->toupper(static_cast<wchar_t>(c))) : c;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto const* ctype = unicode_ctype();
    return ctype && ctype->is(std::ctype_base::alnum, static_cast<wchar_t>(c));
}

bool is_upper_case(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    auto const* ctype = unicode_ctype();
    return ctype && ctype->is(std::ctype_base::upper, static_cast<wchar_t>(c));
}

std::string unicode_lower(std::string_view text) {
    // Plain ASCII lower-cases byte by byte, without decoding.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::u32string chars = decode_utf8(text);
    for (char32_t& c : chars) c = lower_char(c);
    return encode_utf8(chars);
}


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
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(pos, cp.length));
        }
        pos += cp.length;
    }
    return out;
}

}  // namespace ravel
