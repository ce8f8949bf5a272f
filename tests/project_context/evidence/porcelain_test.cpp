/*
 * Feeds hand-built git status records to the version 1 and version 2 parsers and compares the path
 * lists, rename pairs and branch data they return. The records are joined by z, which gives each
 * one a NUL terminator. The last test checks the field and code helpers on their own.
 */
#include "project_context/evidence/porcelain.h"

#include <gtest/gtest.h>

namespace ravel::project_context::porcelain {
namespace {

using Paths = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The terminator is appended as a char because a "\0" literal would append nothing. An empty
// record becomes a lone NUL.
std::string z(std::initializer_list<std::string_view> records) {
    std::string out;
    for (auto r : records) {
        out += r;
        out += '\0';
    }
    return out;
}

TEST(PorcelainTest, EmptyTextIsAnEmptyStatus) {
    EXPECT_EQ(parse_porcelain_v2(""), PorcelainStatus{});
    EXPECT_EQ(parse_porcelain_v1(""), PorcelainStatus{});
}

TEST(PorcelainTest, VersionTwoReadsHeadersChangesRenamesAndConflicts) {
    auto const text = z({
        "# branch.oid 0123456789abcdef0123456789abcdef01234567",
        "# branch.head main",
        "# branch.upstream origin/main",
        "1 .M N... 100644 100644 100644 aaa bbb src/with space.rs",
        "1 D. N... 100644 000000 000000 aaa 000 gone.rs",
        "1 MD N... 100644 100644 000000 aaa bbb both.rs",
        "2 R. N... 100644 100644 100644 aaa bbb R100 new name.rs",
        "old name.rs",
        "u UU N... 100644 100644 100644 100644 a b c conflict.rs",
        "? fresh \"quoted\".txt",
        "! ignored.log",
        "1 .M N... 100644 100644 100644 aaa bbb src/with space.rs",
        "1 short",
    });
    auto const s = parse_porcelain_v2(text);
    EXPECT_EQ(s.head, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(s.branch, "main");
    EXPECT_FALSE(s.detached);
    // The first status column feeds staged and the second unstaged, so "MD" puts both.rs in both
    // lists and, for its D, in deleted. A conflict also counts in both. The cut-off record "1
    // short" adds nothing.
    EXPECT_EQ(s.staged, (Paths{"gone.rs", "both.rs", "new name.rs", "conflict.rs"}));
    // The record for "src/with space.rs" occurs twice but is listed once, with its space intact.
    EXPECT_EQ(s.unstaged, (Paths{"src/with space.rs", "both.rs", "conflict.rs"}));
    EXPECT_EQ(s.deleted, (Paths{"gone.rs", "both.rs"}));
    // Pairs read old name, then new name, the reverse of the record order.
    EXPECT_EQ(s.renamed, (Pairs{{"old name.rs", "new name.rs"}}));
    EXPECT_EQ(s.untracked, (Paths{"fresh \"quoted\".txt"}));
}

TEST(PorcelainTest, VersionTwoInitialAndDetachedHeaders) {
    auto const s = parse_porcelain_v2(z({"# branch.oid (initial)", "# branch.head (detached)"}));
    // The words in parentheses are states, not values, so neither becomes a head or a branch name.
    EXPECT_FALSE(s.head);
    EXPECT_FALSE(s.branch);
    EXPECT_TRUE(s.detached);
}

TEST(PorcelainTest, VersionOneReadsCodesRenamesAndTrimsLeadingSpace) {
    auto const s = parse_porcelain_v1(z({" M src/a.rs", "R  new.rs", "old.rs", "R  lone.rs", "", "?? new dir/x",
                                         "!! ignored", "D  d.rs", "M    spaced.rs", "ab"}));
    // "R  lone.rs" is followed by an empty record, so it is staged without a rename pair. The
    // two-character "ab" holds no path and is skipped.
    EXPECT_EQ(s.unstaged, (Paths{"src/a.rs"}));
    EXPECT_EQ(s.staged, (Paths{"new.rs", "lone.rs", "d.rs", "spaced.rs"}));
    EXPECT_EQ(s.renamed, (Pairs{{"old.rs", "new.rs"}}));
    EXPECT_EQ(s.untracked, (Paths{"new dir/x"}));
    EXPECT_EQ(s.deleted, (Paths{"d.rs"}));
    EXPECT_FALSE(s.branch);
    EXPECT_FALSE(s.head);
}

TEST(PorcelainTest, FieldAndCodeHelpers) {
    EXPECT_EQ(nth_field("1 .M rest"), ".M");
    EXPECT_EQ(nth_field("1 XY"), "XY");
    // The second field needs a space before it; its end may be the end of the text.
    EXPECT_EQ(nth_field("nospace"), std::nullopt);
    PorcelainStatus s;
    apply_xy(s, ".M", "a");
    apply_xy(s, "D.", "b");
    // A code of one character is read as the first column, which makes "R" staged and not
    // unstaged.
    apply_xy(s, "R", "c");
    EXPECT_EQ(s.unstaged, (Paths{"a"}));
    EXPECT_EQ(s.staged, (Paths{"b", "c"}));
    EXPECT_EQ(s.deleted, (Paths{"b"}));
}

}  // namespace
}  // namespace ravel::project_context::porcelain
