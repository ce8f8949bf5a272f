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
    // The inner static locale lives as long as the program, which keeps the facet pointer valid.
    // The constructor throws where the system has no such locale; the null is then kept for good,
    // and callers must test for it.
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
    // utf8to32 throws on ill-formed input, so the text is repaired first; broken sequences reach
    // the result as U+FFFD.
    std::string const valid = utf8_lossy(text);
    std::u32string out;
    utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    // Throws when a value is no valid code point, such as a surrogate.
    utf8::utf32to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

char32_t lower_char(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    auto const* ctype = unicode_ctype();
    // Without the facet a non-ASCII character maps to itself.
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
    // Without the facet no non-ASCII character counts as alphanumeric.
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
    // Each character is mapped alone, without a look at its neighbours. Ill-formed bytes come out
    // as U+FFFD.
    std::u32string chars = decode_utf8(text);
    for (char32_t& c : chars) c = lower_char(c);
    return encode_utf8(chars);
}

namespace {

// Both ends belong to the range.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// The characters a final sigma looks across to find the letters around it
// (Case_Ignorable: apostrophes, full stops and colons inside words, combining
// marks, modifier letters and symbols, format characters), for the blocks
// where they meet cased letters. Sorted.
constexpr CodePointRange kCaseIgnorable[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x005E, 0x005E}, {0x0060, 0x0060},
    {0x00A8, 0x00A8}, {0x00AD, 0x00AD}, {0x00AF, 0x00AF}, {0x00B4, 0x00B4}, {0x00B7, 0x00B8},
    {0x02B0, 0x036F}, {0x0374, 0x0375}, {0x037A, 0x037A}, {0x0384, 0x0385}, {0x0387, 0x0387},
    {0x0483, 0x0489}, {0x0559, 0x0559}, {0x055F, 0x055F}, {0x1AB0, 0x1AFF}, {0x1D2C, 0x1D6A},
    {0x1D78, 0x1D78}, {0x1D9B, 0x1DFF}, {0x1FBD, 0x1FBD}, {0x1FBF, 0x1FC1}, {0x1FCD, 0x1FCF},
    {0x1FDD, 0x1FDF}, {0x1FED, 0x1FEF}, {0x1FFD, 0x1FFE}, {0x200B, 0x200F}, {0x2018, 0x2019},
    {0x2024, 0x2024}, {0x2027, 0x2027}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
    {0x2071, 0x2071}, {0x207F, 0x207F}, {0x2090, 0x209C}, {0x20D0, 0x20F0}, {0x2C7C, 0x2C7D},
    {0x2DE0, 0x2DFF}, {0xFE00, 0xFE0F}, {0xFE13, 0xFE13}, {0xFE20, 0xFE2F}, {0xFE52, 0xFE52},
    {0xFE55, 0xFE55}, {0xFEFF, 0xFEFF}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1A},
    {0xFF3E, 0xFF3E}, {0xFF40, 0xFF40}, {0xFF70, 0xFF70}, {0xFF9E, 0xFF9F}, {0xFFE3, 0xFFE3},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

bool is_case_ignorable(char32_t c) {
    auto const* end = std::end(kCaseIgnorable);
    // Finds the first range that starts after c; since the ranges are sorted and do not overlap,
    // only the one before it can hold c. For U+00B8 that is U+00B7 to U+00B8, a match; for U+00B6
    // it is the single U+00B4, no match. A space lies before the first range.
    auto const* next = std::upper_bound(std::begin(kCaseIgnorable), end, c,
                                        [](char32_t v, CodePointRange const& r) { return v < r.first; });
    return next != std::begin(kCaseIgnorable) && c <= std::prev(next)->last;
}

bool is_cased_char(char32_t c) {
    // A character that changes in either direction is cased. The facet is then asked about
    // non-ASCII letters that have a case but no single-character counterpart.
    if (lower_char(c) != c || upper_char(c) != c) return true;
    auto const* ctype = unicode_ctype();
    return c >= 0x80 && ctype && ctype->is(std::ctype_base::upper | std::ctype_base::lower, static_cast<wchar_t>(c));
}

// Capital sigma at chars[i] ends a word when, looking past case-ignorable
// characters, a cased letter comes before it and none after it.
bool is_final_sigma(std::u32string const& chars, std::size_t i) {
    std::size_t before = i;
    while (before > 0 && is_case_ignorable(chars[before - 1])) --before;
    // A sigma with no cased letter before it, such as one standing alone, is not final.
    if (before == 0 || !is_cased_char(chars[before - 1])) return false;
    std::size_t after = i + 1;
    while (after < chars.size() && is_case_ignorable(chars[after])) ++after;
    // The end of the text counts as no letter: in "AΣ." the full stop is skipped and the sigma is
    // final, while in "AΣ.B" the B behind the full stop makes it an ordinary one.
    return after == chars.size() || !is_cased_char(chars[after]);
}

}  // namespace

void append_full_lower(std::u32string& out, char32_t c) {
    // U+0130 becomes two characters, i and the combining dot above, which is why this appends to a
    // string instead of returning one character.
    if (c == 0x130) {
        out.push_back(U'i');
        out.push_back(0x307);
    } else {
        out.push_back(lower_char(c));
    }
}

std::string unicode_full_lower(std::string_view text) {
    // ASCII holds neither of the special characters, so the simple mapping gives the same result.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return unicode_lower(text);
    std::u32string const chars = decode_utf8(text);
    std::u32string out;
    out.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // The test reads the undecoded neighbours' original forms in chars, not out, because it
        // needs the characters after the sigma as well.
        if (chars[i] == 0x3A3)
            out.push_back(is_final_sigma(chars, i) ? 0x3C2 : 0x3C3);
        else
            append_full_lower(out, chars[i]);
    }
    return encode_utf8(out);
}

// Needs pos < text.size(), as the lead byte is read at once. Ill-formed input gives U+FFFD with
// length 1, so a caller that adds the length always moves on and tries the next byte afresh.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    // The lead byte gives the length, the top bits of the value and the smallest value that needs
    // this length. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC, length 3.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    // Must come before the loop, which would otherwise read past the end of a cut sequence.
    if (pos + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, values past the last code point, and surrogates: C0 AF decodes to
    // 0x2F, below the 0x80 that two bytes require.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
    return {value, length};
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // U+200B, the zero width space just past this range, is not white space.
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
            // A run of white space is only remembered here and written as one space when more text
            // follows, so none appears at either end: "  a \t b " becomes "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            // Copies the source bytes, not the decoded value, so ill-formed bytes pass through
            // unchanged.
            out.append(text.substr(pos, cp.length));
        }
        pos += cp.length;
    }
    return out;
}

}  // namespace ravel
