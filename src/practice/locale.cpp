/*
 * Checks case numbers against a cabinet's locale, turns them into folder names and reduces party
 * names to a form that can be compared. Names pass through a chain: fold to plain upper-case
 * letters, blank out legal forms, split at non-alphanumeric characters, sort. Case numbers take a
 * separate path that keeps their letters as written and changes just the separators. Nothing here
 * keeps state between calls except the compiled pattern.
 */
#include "practice/locale.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/regex.h"
#include "core/text.h"
#include "core/unicode.h"

namespace ravel::practice {

namespace {

// The closing \b cannot match between a final dot and a space or the end of the text, so for "ACME
// S.R.L." the match backs off to "S.R.L" and leaves the dot, which the tokenizer later treats as a
// break.
constexpr std::string_view LEGAL_SUFFIX_RE = R"((?i)\b(?:S\.?R\.?L\.?|S\.?A\.?|PFA|SNC|S\.?C\.?)\b)";

Regex const& legal_suffix_pattern() {
    static Regex const regex = [] {
        RegexOptions options;
        options.jit = false;
        return Regex::fixed(LEGAL_SUFFIX_RE, options, "LEGAL_SUFFIX_RE");
    }();
    return regex;
}

// Marks stored apart from their base letter. Dropping them lets "S" followed by U+0326 fold to the
// same "S" as the single letter U+0218.
bool is_combining_mark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The folded form of the Latin letters the courts write with diacritics.
char const* folded_latin(char32_t c) {
    if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5) || (c >= 0x100 && c <= 0x103)) return "A";
    switch (c) {
    case 0xC7: case 0xE7: return "C";
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: case 0xE8: case 0xE9: case 0xEA: case 0xEB: case 0x112: case 0x113:
        return "E";
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: case 0xEC: case 0xED: case 0xEE: case 0xEF: case 0x12A: case 0x12B:
        return "I";
    case 0xD1: case 0xF1: return "N";
    case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6:
    case 0x14C: case 0x14D:
        return "O";
    case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0x16A: case 0x16B:
        return "U";
    case 0xDD: case 0xFD: case 0xFF: case 0x178: return "Y";
    case 0xDF: return "SS";
    case 0x218: case 0x219: return "S";
    case 0x21A: case 0x21B: return "T";
    default: break;
    }
    // The cedilla letters U+015E and U+0162 fold like the comma-below letters U+0218 and U+021A
    // above, so both spellings of a Romanian name compare equal.
    if (c >= 0x15E && c <= 0x161) return "S";
    if (c == 0x162 || c == 0x163) return "T";
    if (c >= 0x179 && c <= 0x17E) return "Z";
    return nullptr;
}

// Upper-case mappings that take more than one character.
std::u32string_view full_upper_special(char32_t c) {
    switch (c) {
    case 0x149: return U"\u02BCN";
    case 0x1F0: return U"J\u030C";
    case 0xFB00: return U"FF";
    case 0xFB01: return U"FI";
    case 0xFB02: return U"FL";
    case 0xFB03: return U"FFI";
    case 0xFB04: return U"FFL";
    case 0xFB05: case 0xFB06: return U"ST";
    default: return {};
    }
}

// The order matters: the Latin table and the multi-character mappings are tried before upper_char,
// which returns one character and would not strip a diacritic. "Straße" becomes "STRASSE" through
// the table's two-letter entry.
std::string fold(std::string_view name) {
    std::u32string out;
    for (char32_t c : decode_utf8(name)) {
        if (is_combining_mark(c)) continue;
        if (char const* f = folded_latin(c)) {
            for (char const* p = f; *p; ++p) out.push_back(static_cast<char32_t>(*p));
            continue;
        }
        std::u32string_view special = full_upper_special(c);
        if (!special.empty()) {
            // U+01F0 maps to J plus a combining caron; the caron is dropped here, as it would be
            // in the input.
            for (char32_t u : special)
                if (!is_combining_mark(u)) out.push_back(u);
            continue;
        }
        out.push_back(upper_char(c));
    }
    return encode_utf8(out);
}

std::string drop_legal_forms(std::string const& text) {
    // A space takes the place of the form so that the words around it do not run together. If the
    // replacement yields no value, the text stays as it was.
    return legal_suffix_pattern().replace_all(text, " ").value_or(text);
}

// Besides space and dash, these are the characters Windows forbids in file names, since the slug
// names a folder.
bool is_separator(char32_t c) {
    switch (c) {
    case U' ': case U'"': case U'*': case U'-': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\':
    case U'|':
        return true;
    default: return false;
    }
}

// Empty text is refused, which is what rejects a number with a missing part such as "12//2026".
bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<PracticeLocale, std::string> PracticeLocale::parse(std::string_view text) {
    if (text == "ro-RO") return PracticeLocale(Ro);
    if (text == "de-DE") return PracticeLocale(De);
    if (text == "generic") return PracticeLocale(Generic);
    return std::unexpected(fmt::format("Unknown practice locale '{}'. Expected ro-RO, de-DE, or generic.", text));
}

std::string_view PracticeLocale::text() const {
    switch (value_) {
    case Ro: return "ro-RO";
    case De: return "de-DE";
    case Generic: break;
    }
    return "generic";
}

std::expected<void, std::string> PracticeLocale::validate_case_number(std::string_view number) const {
    std::string_view trimmed = trim(number);
    if (trimmed.empty()) return std::unexpected(std::string("Case number cannot be empty."));
    // Outside ro-RO, any number that is not blank passes.
    if (value_ != Ro) return {};
    if (is_valid_ro_case_number(trimmed)) return {};
    return std::unexpected(
        fmt::format("Invalid Romanian case number '{}'. Expected format like 12345/3/2026.", trimmed));
}

// Needs exactly two slashes. In "12345/3/2026" they sit at 5 and 7, giving the parts "12345", "3"
// and "2026". Surrounding spaces fail the digit test, hence the trim in validate_case_number.
bool is_valid_ro_case_number(std::string_view text) {
    std::size_t first = text.find('/');
    if (first == std::string_view::npos) return false;
    std::size_t second = text.find('/', first + 1);
    if (second == std::string_view::npos) return false;
    if (text.find('/', second + 1) != std::string_view::npos) return false;
    std::string_view year = text.substr(second + 1);
    return all_ascii_digits(text.substr(0, first)) && all_ascii_digits(text.substr(first + 1, second - first - 1)) &&
           year.size() == 4 && all_ascii_digits(year);
}

// A dash is written for the first separator of a run, and only once there is output, so "12 / 3"
// gives "12-3" and leading separators vanish. Different numbers can share a slug: "1/2" and "1-2"
// both give "1-2". Input made up of separators gives an empty string.
std::string case_number_to_slug(std::string_view number) {
    std::string out;
    bool last_was_separator = false;
    std::string_view trimmed = trim(number);
    for (std::size_t i = 0; i < trimmed.size();) {
        CodePoint cp = code_point_at(trimmed, i);
        if (is_separator(cp.value)) {
            if (!out.empty() && !last_was_separator) {
                out.push_back('-');
                last_was_separator = true;
            }
        } else {
            out.append(trimmed.substr(i, cp.length));
            last_was_separator = false;
        }
        i += cp.length;
    }
    // Runs are already collapsed, so at most one dash can trail.
    if (!out.empty() && last_was_separator) out.pop_back();
    return out;
}

// Sorting makes word order irrelevant: "Popescu Ion SRL" and "Ion Popescu" both give ION, POPESCU.
// Repeated words are kept, so they still count in a comparison.
std::vector<std::string> normalize_party_name_tokens(std::string_view name) {
    std::string text = drop_legal_forms(fold(name));
    std::vector<std::string> tokens;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        CodePoint cp = code_point_at(text, i);
        if (is_alphanumeric(cp.value)) {
            current.append(text, i, cp.length);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before reuse.
            current.clear();
        }
        i += cp.length;
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    std::stable_sort(tokens.begin(), tokens.end());
    return tokens;
}

std::string normalize_party_name(std::string_view name) {
    auto tokens = normalize_party_name_tokens(name);
    std::string out;
    for (auto const& t : tokens) {
        if (!out.empty()) out.push_back(' ');
        out += t;
    }
    return out;
}

}  // namespace ravel::practice
