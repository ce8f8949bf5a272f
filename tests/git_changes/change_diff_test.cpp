/*
 * Checks how a file's diff is read, split into separately applicable hunks and cut to a size
 * limit. The parsing functions take literal diffs and return either a result or a refusal as text,
 * so those cases need no repository. The DiffTest cases go through get_git_change_diff on a real
 * checkout of a twelve-line file. There a diff that can't be split is still returned for display,
 * with a reason why its hunks can't be acted on, while a file without changes in the requested
 * area is an error.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "git_changes/change_diff.h"
#include "support/git_scenarios.h"

namespace ravel::test {
namespace {

using namespace git_changes;

TEST(HunkHeader, ReadsAndRefusals) {
    struct Case {
        std::string header;
        // Set when the header must parse; when empty, reason holds the exact refusal.
        std::optional<HunkRange> range;
        std::string reason;
    };
    // A missing line count means 1, so "-5 +6" reads as 5,1 and 6,1. Text after the closing @@
    // needs a space before it, hence the refusal of "@@x". 4294967296 is 2^32, one more than 32
    // unsigned bits hold, and is refused as a range error and not as bad syntax.
    Case const cases[] = {
        {"@@ -1,2 +3,4 @@", HunkRange{1, 2, 3, 4}, ""},
        {"@@ -5 +6 @@ int main()", HunkRange{5, 1, 6, 1}, ""},
        {"@@ -0,0 +1 @@", HunkRange{0, 0, 1, 1}, ""},
        {"@@ -1,2 +3,4 @@x", std::nullopt, "unsupported unified-diff hunk header: @@ -1,2 +3,4 @@x"},
        {"@@ -a +1 @@", std::nullopt, "unsupported unified-diff hunk header: @@ -a +1 @@"},
        {"@@ -4294967296 +1 @@", std::nullopt, "invalid hunk range: number too large to fit in target type"},
    };
    for (auto const& c : cases) {
        auto r = parse_hunk_header(c.header);
        if (c.range) {
            ASSERT_TRUE(std::holds_alternative<HunkRange>(r)) << c.header;
            auto got = std::get<HunkRange>(r);
            EXPECT_EQ(std::tie(got.old_start, got.old_lines, got.new_start, got.new_lines),
                      std::tie(c.range->old_start, c.range->old_lines, c.range->new_start, c.range->new_lines));
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.header;
            EXPECT_EQ(std::get<std::string>(r), c.reason);
        }
    }
}

// Every hunk's patch has to repeat these lines, since a patch without them names no file to apply
// to.
std::string const kHeader = "diff --git a/f b/f\nindex 111..222 100644\n--- a/f\n+++ b/f\n";

TEST(PrepareHunks, SplittingAccountingAndIdentities) {
    // The "No newline" marker belongs to the first hunk but counts as a line of neither side. In
    // the second hunk the two context lines count on both sides and "+y" on the new one, giving
    // the 2 and 3 of its header.
    std::string diff = kHeader + "@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n@@ -10,2 +10,3 @@\n x\n+y\n z\n";
    auto r = prepare_text_hunks(GitChangeArea::Unstaged, "f", diff);
    // The streamed std::get runs just when the assertion fails, that is when the variant holds the
    // refusal text; otherwise it would throw.
    ASSERT_TRUE(std::holds_alternative<std::vector<PreparedGitHunk>>(r)) << std::get<std::string>(r);
    auto const& hunks = std::get<std::vector<PreparedGitHunk>>(r);
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_EQ(hunks[0].hunk.header, "@@ -1 +1 @@");
    // The second patch is the file header plus its own hunk, without the first, so it can be
    // applied alone.
    EXPECT_EQ(hunks[1].patch, kHeader + "@@ -10,2 +10,3 @@\n x\n+y\n z\n");
    EXPECT_EQ(hunks[0].hunk.id.size(), 64u);
    // The same diff under another area or path must give other ids, so that an id taken from one
    // list can't select a hunk in another.
    auto staged = std::get<std::vector<PreparedGitHunk>>(prepare_text_hunks(GitChangeArea::Staged, "f", diff));
    auto other = std::get<std::vector<PreparedGitHunk>>(prepare_text_hunks(GitChangeArea::Unstaged, "g", diff));
    EXPECT_NE(staged[0].hunk.id, hunks[0].hunk.id);
    EXPECT_NE(other[0].hunk.id, hunks[0].hunk.id);

    struct Bad {
        std::string diff;
        std::string reason;
    };
    // The repeated header counts as a second file even though it brings no hunk of its own. An
    // empty context line must still start with a space, so a bare newline is refused. In the last
    // row " a" counts on both sides and "-b" on the old one, which makes 2 and 1 against the
    // announced 2 and 2.
    Bad const bad[] = {
        {kHeader, "This diff has no independently applicable text hunks."},
        {kHeader + kHeader + "@@ -1 +1 @@\n-a\n+b\n", "The diff spans an ambiguous number of files."},
        {kHeader + "@@ -1,2 +1,2 @@\n a\n\n", "the diff contains an unsupported hunk line"},
        {kHeader + "@@ -1,2 +1,2 @@\n a\n-b\n", "hunk range mismatch: expected -2/+2, found -2/+1"},
    };
    for (auto const& b : bad) {
        auto got = prepare_text_hunks(GitChangeArea::Unstaged, "f", b.diff);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << b.reason;
        EXPECT_EQ(std::get<std::string>(got), b.reason);
    }
}

TEST(TruncateDiff, LimitAndCharacterBoundary) {
    // Exactly at the limit nothing is cut and no marker is added.
    std::string exact(kMaxDiffBytes, 'x');
    EXPECT_EQ(truncate_diff(exact), std::pair(exact, false));
    // The accented letter takes two bytes in UTF-8, the last one within the limit and the first
    // one past it. Cutting at the limit would leave half a character, so the cut moves back one
    // byte.
    std::string longer = std::string(kMaxDiffBytes - 1, 'x') + "\u00e9" + "tail";
    auto [text, cut] = truncate_diff(longer);
    EXPECT_TRUE(cut);
    EXPECT_EQ(text, std::string(kMaxDiffBytes - 1, 'x') + "\n\u2026[diff truncated]\u2026");
}

std::string const kBaseLines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n";

// The directory is declared before the repository because the repository's initializer uses it,
// and so it is also destroyed after it.
struct DiffTest : ::testing::Test {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo", "f.txt", kBaseLines);
};

TEST_F(DiffTest, ReasonsForWholeFileChanges) {
    repo.write("untracked.txt", "u\n");
    // This edit alone could be split into hunks; it is the mode change added next that rules this
    // out.
    repo.write("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\nchanged\n");
    ::chmod((repo.path() / "f.txt").c_str(), 0755);
    auto untracked = get_git_change_diff(repo.path(), "untracked.txt", GitChangeArea::Unstaged);
    ASSERT_TRUE(untracked) << untracked.error().message;
    // A plain git diff leaves untracked files out, yet the content must be shown here as added
    // lines.
    EXPECT_NE(untracked->diff.find("+u"), std::string::npos);
    EXPECT_EQ(untracked->hunk_unsupported_reason, "Untracked files must be staged as complete files first.");
    EXPECT_FALSE(untracked->hunk_mutation_supported);
    auto mode = get_git_change_diff(repo.path(), "f.txt", GitChangeArea::Unstaged);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->hunk_unsupported_reason, "Mode changes must be staged or unstaged as complete files.");
    // The edits were never added to the index, so the staged side has nothing to show for this
    // file.
    auto staged = get_git_change_diff(repo.path(), "f.txt", GitChangeArea::Staged);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message, "That file is no longer staged.");
}

TEST_F(DiffTest, AnOversizedDiffIsCutAndNotSplit) {
    std::string big;
    while (big.size() <= kMaxDiffBytes) big += "a line of the oversized edit\n";
    // The added text alone exceeds the limit, so the diff does too, whatever its headers take up.
    repo.write("f.txt", kBaseLines + big);
    auto d = get_git_change_diff(repo.path(), "f.txt", GitChangeArea::Unstaged);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_TRUE(d->truncated);
    EXPECT_TRUE(d->diff.ends_with("\n\u2026[diff truncated]\u2026"));
    EXPECT_EQ(d->hunk_unsupported_reason, "This diff is too large for safe individual hunk actions.");
    // A cut diff may end in the middle of a hunk, so none is offered.
    EXPECT_TRUE(d->hunks.empty());
}

TEST_F(DiffTest, ModifiedFileGivesIndependentHunks) {
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    auto d = get_git_change_diff(repo.path(), "f.txt", GitChangeArea::Unstaged);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_TRUE(d->hunk_mutation_supported);
    EXPECT_EQ(d->hunk_unsupported_reason, std::nullopt);
    ASSERT_EQ(d->hunks.size(), 2u);
    // The diff carries the same proof as a snapshot of the unchanged repository, so a later action
    // on a hunk can be checked against the state the user saw.
    EXPECT_EQ(d->proof, snapshot_for_repo(repo.path())->proof);
}

}  // namespace
}  // namespace ravel::test
