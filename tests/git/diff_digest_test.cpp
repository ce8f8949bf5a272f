#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "git/diff_digest.h"
#include "git/output_text.h"
#include "git/turn_stats.h"

namespace ravel::git {
namespace {

// The test-line rule as it reads a whole line at a time.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool calls(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        std::size_t after = at + word.size();
        if ((at == 0 || !word_char(text[at - 1])) && after < text.size() && (text[after] == '(' || text[after] == '.'))
            return true;
    }
    return false;
}
bool declares_test(std::string_view line) {
    if (!line.starts_with('+')) return false;
    if (line.size() >= 3 && line.substr(1, 2) == "++") return false;
    std::string_view text = trim_start(line.substr(1));
    for (std::string_view marker : {"#[test]", "#[tokio::test]", "#[test("})
        if (text.starts_with(marker)) return true;
    return calls(text, "it") || calls(text, "test");
}
std::uint32_t declared_tests(std::string_view text) {
    std::uint32_t n = 0;
    for (auto line : split_lines(text)) n += declares_test(line);
    return n;
}

// Random diff-like text from pieces that make and unmake the rule, fed in
// random pieces: the count is the line-by-line count.
TEST(DiffDigest, TestLinesAreCountedAsWholeLinesWouldBe) {
    std::mt19937 rng(5);
    char const* const pieces[] = {"+", "++", "-", " ", "\t", "\r", "\n", "\r\n", "it", "test", "(", ".", "_", "x",
                                  "#[test]", "#[test(", "#[tokio::test]", "#[tes", "\xc2\xa0", "\xe3\x80\x80",
                                  "\xe2\x80\xa8", "\xc3\xa9", "\xe2\x82", "\xff", "latest", "9"};
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (std::size_t n = rng() % 30; n > 0; --n) text += pieces[rng() % std::size(pieces)];
        DiffDigest digest;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t const take = 1 + rng() % 7;
            digest.feed(std::string_view(text).substr(at, take));
            at += take;
        }
        digest.finish();
        std::string const decoded = utf8_lossy(text);
        ASSERT_EQ(digest.tests_added(), declared_tests(decoded)) << debug_quote(text);
        ASSERT_EQ(digest.text_bytes(), decoded.size());
        ASSERT_EQ(digest.head(), decoded);
        for (auto line : split_lines(decoded)) ASSERT_EQ(counts_as_test_line(line), declares_test(line)) << debug_quote(line);
    }
}

// 64 MiB of diff, one test line in each 64 KiB piece the
// runner reads: what is kept is the excerpt, whatever went through.
TEST(DiffDigest, HoldsOnlyTheExcerptOfAnyDiff) {
    std::string piece(65536, 'x');
    for (std::size_t at = 63; at < piece.size(); at += 64) piece[at] = '\n';
    piece.replace(0, 9, "+ it('a')");  // one test line per piece
    piece[10] = '\xe2';                 // and a character cut short
    DiffDigest digest;
    std::size_t fed = 0;
    for (int i = 0; i < 1024; ++i, fed += piece.size()) digest.feed(piece);
    digest.finish();
    EXPECT_EQ(digest.tests_added(), 1024u);
    EXPECT_EQ(digest.head().size(), DiffDigest::kKeptBytes);
    EXPECT_LE(digest.head().capacity(), 2 * DiffDigest::kKeptBytes);
    EXPECT_EQ(digest.text_bytes(), fed + 1024 * 2);  // each cut character reads as U+FFFD
    EXPECT_EQ(digest.head().substr(0, 13), "+ it('a')x\xef\xbf\xbd");
}

}  // namespace
}  // namespace ravel::git
