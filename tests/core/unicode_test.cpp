/*
 * Checks character classification, UTF-8 decoding and lower-casing on single code points and whole
 * strings. Ill-formed bytes must come out as U+FFFD, whether read one code point at a time or
 * lower-cased as text. Two lower-casings are covered: one maps a sigma the same way wherever it
 * stands, the other looks at the neighbouring characters and may produce more code points than it
 * was given.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace ravel {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyUnicodeWhiteSpace) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                       char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                       char32_t{0x205F}, char32_t{0x3000}})
        EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
    // Neighbours and look-alikes that are not White_Space: zero-width space,
    // byte order mark, Mongolian vowel separator, the C0 controls around tab.
    for (char32_t c : {U'a', char32_t{0x08}, char32_t{0x0E}, char32_t{0x1F}, char32_t{0x84}, char32_t{0x200B},
                       char32_t{0xFEFF}, char32_t{0x180E}, char32_t{0x2030}, char32_t{0x110000}})
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
    // trim and the collapsing rule read the same set.
    EXPECT_EQ(trim("\u3000\u00a0 x \u2029"), "x");
    // The leading U+2003 and trailing U+0085 vanish, and the two U+205F between the letters become
    // one plain space.
    EXPECT_EQ(normalize_whitespace("\u2003a\u205f\u205fb\u0085"), "a b");
}

TEST(Unicode, CodePointsOfIllFormedTextAreReplacementsOfOneByte) {
    struct Case {
        char const* name;
        std::string text;
        char32_t value;
        std::size_t length;
    };
    // Decoded without checks, C0 AF would give '/' and ED A0 80 the surrogate U+D800. The length
    // of 1 holds even for E2 82, a correct start of a longer sequence, so a caller stepping by
    // length meets the next byte on its own.
    Case const cases[] = {
        {"ascii", "A", U'A', 1},
        {"two bytes", "\xc3\xa9", 0xE9, 2},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
        {"overlong", "\xc0\xaf", 0xFFFD, 1},
        {"surrogate", "\xed\xa0\x80", 0xFFFD, 1},
        {"cut short", "\xe2\x82", 0xFFFD, 1},
        {"stray continuation", "\x80", 0xFFFD, 1},
    };
    for (auto const& c : cases) {
        auto cp = code_point_at(c.text, 0);
        EXPECT_EQ(cp.value, c.value) << c.name;
        EXPECT_EQ(cp.length, c.length) << c.name;
    }
}

TEST(Unicode, LowerCasingCoversEveryScriptAndRepairsBadBytes) {
    // The last sigma of ΣΑΣ stays σ here, while the full lower-casing below turns a word's last
    // sigma into ς.
    EXPECT_EQ(unicode_lower("ÄÖÜ Straße ΣΑΣ ПРИВЕТ Ab9"), "äöü straße σασ привет ab9");
    EXPECT_EQ(unicode_lower("A\xffZ"), "a\xef\xbf\xbdz");
    EXPECT_EQ(encode_utf8(decode_utf8("x\xc3\xa9y")), "x\xc3\xa9y");
    EXPECT_TRUE(is_alphanumeric(U'ж'));
    EXPECT_FALSE(is_alphanumeric(U'-'));
    EXPECT_TRUE(is_upper_case(U'Ж'));
    EXPECT_EQ(upper_char(U'ж'), U'Ж');
}

TEST(Unicode, FullLowerCasingMapsOneToSeveralAndEndsWordsWithFinalSigma) {
    struct Case {
        char const* name;
        std::string text;
        std::string want;
    };
    // A sigma becomes ς when a cased letter comes before it and none after it, passing over full
    // stops, apostrophes and combining accents. In ΟΔΗΓΟΣ.TXT the search passes the full stop and
    // finds T, so σ stays. A digit or hyphen ends the search, so ΑΣ1 gives ας1.
    Case const cases[] = {
        {"ascii", "Abc-9", "abc-9"},
        {"sigma ends each word", "ΟΔΗΓΟΣ ΧΡΗΣΗΣ", "οδηγος χρησης"},
        {"sigma alone", "Σ", "σ"},
        {"sigma starting a word", "ΣΟΦΟΣ", "σοφος"},
        {"full stop then end", "ΣΟΦΟΣ.", "σοφος."},
        {"full stop inside a file name", "ΟΔΗΓΟΣ.TXT", "οδηγοσ.txt"},
        {"apostrophe inside a word", "ΟΔΗΓΟΣ'Α", "οδηγοσ'α"},
        {"combining accent before", "Ο\u0301Σ", "ο\u0301ς"},
        {"combining accent after", "ΑΣ\u0301", "ας\u0301"},
        {"nothing cased before", "'Σ", "'σ"},
        {"digit after", "ΑΣ1", "ας1"},
        {"hyphen after", "ΑΣ-Β", "ας-β"},
        {"dotted capital i", "İzmir", "i\u0307zmir"},
        {"capital sharp s", "ẞ", "ß"},
    };
    for (auto const& c : cases) EXPECT_EQ(unicode_full_lower(c.text), c.want) << c.name;

    std::u32string out;
    // Appending one character at a time gives a sigma no neighbours, so it becomes σ although a
    // letter precedes it. U+0130 adds two code points, so four inputs give five.
    for (char32_t c : {U'A', char32_t{0x130}, char32_t{0x3A3}, char32_t{0x1E9E}}) append_full_lower(out, c);
    EXPECT_EQ(out, U"ai\u0307σß");
}

}  // namespace
}  // namespace ravel
