#include "documentation/text_units.h"

#include <openssl/evp.h>

#include <iterator>
#include <locale>

#include <utf8.h>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::documentation {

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

std::size_t char_count(std::string_view text) { return utf8_char_count(text); }

std::string_view char_prefix(std::string_view text, std::size_t count) { return utf8_char_prefix(text, count); }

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
    std::u32string chars = decode_utf8(text);
    for (char32_t& c : chars) c = lower_char(c);
    return encode_utf8(chars);
}

bool is_token_char(char32_t c) {
    return c == '_' || c == '-' || is_alphanumeric(c);
}

std::string sha256_text_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace ravel::documentation
