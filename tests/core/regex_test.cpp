/*
 * Checks compiling, searching, listing matches and replacing with the Regex wrapper, mostly
 * through tables of pattern, text and wanted result. Regex::compile hands back an error that a
 * test can read, while Regex::fixed gives a ready pattern or ends the program. Offsets count
 * bytes, so texts with characters of several bytes show whether a search steps by whole
 * characters. The last tests cover a search stopped by its match limit, patterns shared between
 * threads and a fixed pattern that is broken.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ravel {
namespace {

using Groups = std::vector<std::optional<std::string>>;

// Starts from the default options and applies one change, so a table row names just what differs.
// It takes a plain function pointer, so the lambdas passed in can't capture anything.
RegexOptions with(void (*set)(RegexOptions&)) {
    RegexOptions options;
    set(options);
    return options;
}

// Every group of the first match at or after from, group 0 first; none
// without a match.
std::optional<Groups> groups_of(Regex const& regex, std::string_view text, std::size_t from) {
    auto match = regex.search(text, from);
    if (!match) return std::nullopt;
    Groups out;
    // The count has to come from the pattern, not from the last group taken: "(a)|(b)" on "xa"
    // must give three entries, the last one absent.
    for (std::size_t i = 0; i < match->group_count(); ++i) {
        auto group = match->group(i);
        out.push_back(group ? std::optional<std::string>(*group) : std::nullopt);
    }
    return out;
}

TEST(Regex, SearchGivesEachGroupOrItsAbsence) {
    struct Case {
        char const* name;
        char const* pattern;
        RegexOptions options;
        std::string text;
        // A byte offset at which the search begins, with the text before it still visible:
        // "(?<=a)b" from 1 in "ab" matches because the lookbehind sees the "a". An offset past the
        // end, 4 in "abc", means no match, not an error.
        std::size_t from;
        std::optional<Groups> want;
    };
    Case const cases[] = {
        {"an optional group left out", R"((\w+)@(\w+)?)", {}, "mail bob@ now", 0, Groups{"bob@", "bob", std::nullopt}},
        {"an alternative not taken", "(a)|(b)", {}, "xb", 0, Groups{"b", std::nullopt, "b"}},
        {"groups past the last one taken", "(a)|(b)", {}, "xa", 0, Groups{"a", "a", std::nullopt}},
        {"no match", "z", {}, "abc", 0, std::nullopt},
        {"a start past the end", "", {}, "abc", 4, std::nullopt},
        {"lookbehind sees before the start", "(?<=a)b", {}, "ab", 1, Groups{"b"}},
        {"case-insensitive", "ABC", with([](RegexOptions& o) { o.caseless = true; }), "xabc", 0, Groups{"abc"}},
        {"dot stops at a line feed", "a.b", {}, "a\nb", 0, std::nullopt},
        {"dot over a line feed", "a.b", with([](RegexOptions& o) { o.dot_all = true; }), "a\nb", 0, Groups{"a\nb"}},
        {"extended", "a b  # a comment", with([](RegexOptions& o) { o.extended = true; }), "xab", 0, Groups{"ab"}},
        {"Unicode classes", R"(\w+)", {}, "-\xc3\xa9t\xc3\xa9-", 0, Groups{"\xc3\xa9t\xc3\xa9"}},
        {"ASCII classes", R"(\w+)", with([](RegexOptions& o) { o.unicode_classes = false; }), "-\xc3\xa9t\xc3\xa9-", 0,
         Groups{"t"}},
        {"a character is all its bytes", "^.", {}, "\xc3\xa9", 0, Groups{"\xc3\xa9"}},
        {"bytes without UTF", "^.", with([](RegexOptions& o) { o.utf = false; }), "\xc3\xa9", 0, Groups{"\xc3"}},
        {"ill-formed bytes never match", ".+", {}, "\xff\xfe" "ab\xff", 0, Groups{"ab"}},
        {"interpreted", R"((\d+)-(\d+))", with([](RegexOptions& o) { o.jit = false; }), "v 12-345", 0,
         Groups{"12-345", "12", "345"}},
    };
    for (auto const& c : cases) {
        auto regex = Regex::compile(c.pattern, c.options);
        ASSERT_TRUE(regex) << c.name << ": " << regex.error().text();
        EXPECT_EQ(groups_of(*regex, c.text, c.from), c.want) << c.name;
        // matches takes no start offset, so it can be held against the wanted result only where
        // the search began at 0.
        if (c.from == 0) {
            EXPECT_EQ(regex->matches(c.text), c.want.has_value()) << c.name;
        }
    }
}

TEST(Regex, AnInvalidPatternSaysWhatAndWhere) {
    struct Case {
        char const* pattern;
        RegexOptions options;
        std::string text;
    };
    // Message and offset are compared exactly. In "a(b" offset 3 is the end of the pattern, where
    // the parenthesis is still missing; in "x{2,1}" offset 5 is just past the second number.
    Case const cases[] = {
        {"a(b", {}, "missing closing parenthesis at offset 3"},
        {"x{2,1}", {}, "numbers out of order in {} quantifier at offset 5"},
        {"\xff", {}, "UTF-8 error: illegal byte (0xfe or 0xff) at offset 0"},
    };
    for (auto const& c : cases) {
        auto regex = Regex::compile(c.pattern, c.options);
        ASSERT_FALSE(regex) << c.pattern;
        EXPECT_EQ(regex.error().text(), c.text);
    }
    // Without UTF the same byte is a plain character.
    EXPECT_TRUE(Regex::compile("\xff", with([](RegexOptions& o) { o.utf = false; })));
}

TEST(Regex, FindAllStepsOverWholeCharactersAfterAnEmptyMatch) {
    struct Case {
        char const* pattern;
        std::string text;
        std::vector<std::string> want;  // "offset:text" of each match
    };
    // The first text has characters of 1, 2 and 3 bytes, so the empty matches of "x*" fall at 0,
    // 1, 3 and at the end, 6, never inside a character. In "baa" the "a*" matches empty at 0,
    // takes "aa" at 1 and matches empty again at 3. The ill-formed byte at 2 in the last row is
    // stepped over.
    Case const cases[] = {
        {"x*", "a\xc3\xa9\xe2\x82\xac", {"0:", "1:", "3:", "6:"}},
        {"x*", "", {"0:"}},
        {"a*", "baa", {"0:", "1:aa", "3:"}},
        {R"(\d+)", "1 22 \xf0\x9f\x98\x80 333", {"0:1", "2:22", "10:333"}},
        {"[a-z]+", "ab\xff" "cd", {"0:ab", "3:cd"}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> got;
        for (auto const& m : Regex::fixed(c.pattern).find_all(c.text))
            got.push_back(std::to_string(m.start()) + ":" + std::string(m.text()));
        EXPECT_EQ(got, c.want) << c.pattern << " in " << c.text;
    }
}

TEST(Regex, ReplaceAllFillsInGroupsAndEmptyMatches) {
    struct Case {
        char const* pattern;
        std::string text;
        std::string replacement;
        std::optional<std::string> want;  // none: an error
    };
    // Two matches turn a text of 2 bytes into 400, so the result far outgrows its input.
    std::string const long_replacement(200, 'r');
    // In "baa" the "a*" is replaced three times: the empty match before "b", the "aa", and the
    // empty match at the end, giving "-b--". "$$" stands for one dollar sign, and "$2" is an error
    // because "(a)" has no second group.
    Case const cases[] = {
        {R"((\d+))", "a1b22", "<$1>", "a<1>b<22>"},
        {"(?i)([a-z]+://)[^@/]+@", "see HTTPS://bob:pw@host/x", "${1}***@", "see HTTPS://***@host/x"},
        {"z", "abc", "-", "abc"},
        {"x*", "abc", "-", "-a-b-c-"},
        {"x*", "\xc3\xa9", "-", "-\xc3\xa9-"},
        {"a*", "baa", "-", "-b--"},
        {R"(\b)", "ab cd", "|", "|ab| |cd|"},
        {"b", "a\xff" "b", "$$", "a\xff$"},
        {".", "ab", long_replacement, long_replacement + long_replacement},
        {"(a)", "a", "$2", std::nullopt},
    };
    for (auto const& c : cases) {
        auto got = Regex::fixed(c.pattern).replace_all(c.text, c.replacement);
        if (c.want) {
            ASSERT_TRUE(got) << c.pattern << ": " << got.error().text();
            EXPECT_EQ(*got, *c.want) << c.pattern;
        } else {
            EXPECT_FALSE(got) << c.pattern;
        }
    }
}

TEST(Regex, ASearchCutOffByItsLimitMatchesNothing) {
    // Nested repeats against a text that finally fails backtrack without end.
    std::string const text = std::string(30, 'a') + "b";
    for (bool jit : {true, false}) {
        RegexOptions options;
        options.jit = jit;
        // The 30 letters have 29 gaps, and the nested repeats may split at each or not, which
        // makes 2^29 ways to try from the first letter alone. That is far beyond this limit, so
        // the search is cut off with and without JIT.
        options.match_limit = 10'000;
        Regex const regex = Regex::fixed("(a+)+$", options);
        // matches and search report a cut-off search as no match. checked_matches and replace_all
        // return the error, so a caller who must tell "no" from "gave up" needs those.
        EXPECT_FALSE(regex.matches(text)) << jit;
        EXPECT_FALSE(regex.search(text)) << jit;
        ASSERT_FALSE(regex.checked_matches(text)) << jit;
        EXPECT_EQ(regex.checked_matches(text).error().text(), "match limit exceeded");
        EXPECT_EQ(regex.checked_matches("aaa"), true);
        EXPECT_EQ(regex.checked_matches("b"), false);
        auto replaced = regex.replace_all(text, "x");
        ASSERT_FALSE(replaced) << jit;
        EXPECT_EQ(replaced.error().text(), "match limit exceeded");
        // The same pattern within its limit still matches.
        EXPECT_EQ(regex.replace_all("aaa", "x").value_or("?"), "x") << jit;
    }
}

// Copies share one compiled pattern; every thread searches with patterns of
// different widths in turn, and each match keeps its own groups.
TEST(Regex, ThreadsSearchSharedPatternsAtOnce) {
    Regex const narrow = Regex::fixed(R"(id=(\d+))");
    Regex const wide = Regex::fixed(R"((\w)(\w)(\w)-(\d)(\d))");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each thread has its own copy of narrow but shares wide by reference, so both ways of sharing
    // are run. t is captured by value because the loop changes it while threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t, narrow_copy = narrow] {
            for (int i = 0; i < 2000; ++i) {
                // The numbers of two threads never overlap: thread 2 uses 20000 to 21999. A group
                // that came from another thread's search would therefore show as wrong.
                std::string const id = std::to_string(t * 10000 + i);
                std::string const line = "x id=" + id + " y";
                std::string const code = "-- abc-" + std::to_string(t) + "7 --";
                auto first = narrow_copy.search(line);
                auto second = wide.search(code);
                // The first match is read only after the second search has run on the same thread,
                // so it fails if both searches write their groups to one place.
                if (!first || first->group(1) != id) ++wrong;
                if (!second || second->group(3) != "c" || second->group(4) != std::to_string(t)) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, AFixedPatternThatDoesNotCompileStopsTheProgram) {
    // The statement runs in a child process, so the program's end is observed without stopping the
    // other tests.
    EXPECT_DEATH(Regex::fixed("a(", {}, "BROKEN_RE"), "");
}

}  // namespace
}  // namespace ravel
