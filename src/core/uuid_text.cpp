/*
 * Reduces the accepted spellings of a UUID to one text, so that two spellings of the same id
 * compare equal as strings. canonical_uuid picks the wrapper by length and strips it, uuid_digits
 * checks the rest and reduces it to 32 lower-case digits, and canonical_uuid then puts the hyphens
 * back.
 */
#include "core/uuid_text.h"

#include <array>
#include <cstddef>

#include "core/text.h"

namespace ravel {

namespace {

bool uuid_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char uuid_lower_hex(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// The 32 digits of the simple or the hyphenated form, else nothing.
std::optional<std::string> uuid_digits(std::string_view text) {
    std::string digits;
    digits.reserve(32);
    if (text.size() == 32) {
        for (char c : text) {
            if (!uuid_hex_digit(c)) return std::nullopt;
            digits.push_back(uuid_lower_hex(c));
        }
        return digits;
    }
    if (text.size() != 36) return std::nullopt;
    constexpr std::array<std::size_t, 4> hyphens{8, 13, 18, 23};
    std::size_t next_hyphen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Hyphens must stand at exactly these places; with four of them matched, 36 characters
        // leave 32 digits.
        if (next_hyphen < hyphens.size() && i == hyphens[next_hyphen]) {
            if (text[i] != '-') return std::nullopt;
            ++next_hyphen;
            continue;
        }
        if (!uuid_hex_digit(text[i])) return std::nullopt;
        digits.push_back(uuid_lower_hex(text[i]));
    }
    return digits;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // Both wrappers leave 36 characters (38 - 2 and 45 - 9), so only the hyphenated form is
    // accepted inside them; 32 bare digits in braces are refused.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    } else if (text.size() == 45) {
        if (to_lower_ascii(text.substr(0, urn.size())) != urn) return std::nullopt;
        text = text.substr(urn.size());
    }
    auto digits = uuid_digits(text);
    if (!digits) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits->size(); ++i) {
        // Counted in digits, not text positions: the hyphen at text position 13 comes before digit
        // 12.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back((*digits)[i]);
    }
    return out;
}

}  // namespace ravel
