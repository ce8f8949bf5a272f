/*
 * Checks the functions that turn Git state into diff and stat views. The first test feeds plain
 * strings to decode_diff_file; the others build real repositories in a temporary directory, change
 * them through GitRepo, call commit_stat, commit_diff, branch_diff or worktree_diff, and look the
 * returned files up by path. Together they fix the size limits, the names and statuses reported,
 * and what unusable input gives: an empty view for a commit, an error with a kind and a message
 * for a branch.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "worktree/worktree_diff.h"

namespace ravel::worktree {
namespace {

using test::GitRepo;
using test::TempDir;

// Tests both limits at their edges. A NUL makes content binary only within the first 8000 bytes,
// so index 7999 counts and index 8000 does not. Text is kept up to 200000 bytes: exactly that many
// stays whole, one more is cut.
TEST(DiffFiles, BinarySniffAndCut) {
    std::string zero_at_7999(8000, 'a');
    zero_at_7999[7999] = '\0';
    EXPECT_TRUE(decode_diff_file(zero_at_7999).binary);
    std::string zero_at_8000(8001, 'a');
    zero_at_8000[8000] = '\0';
    EXPECT_FALSE(decode_diff_file(zero_at_8000).binary);
    auto big = decode_diff_file(std::string(200001, 'x'));
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(big.text.size(), 200000u);
    // Each of the two accented letters takes two bytes in UTF-8, so this text has 200003 bytes and
    // the limit falls inside the first letter. The cut steps back to 199999 bytes, since half a
    // character would be invalid UTF-8.
    std::string wide = std::string(199999, 'x') + "\u00e9\u00e9";
    auto cut = decode_diff_file(wide);
    EXPECT_EQ(cut.text.size(), 199999u);
    EXPECT_FALSE(decode_diff_file(std::string(200000, 'x')).truncated);
}

struct DiffViewsTest : ::testing::Test {
    // Must stay before repo: members are initialised in declaration order, and the repository's
    // path is built from dir.
    TempDir dir;
    GitRepo repo{dir / "repo"};
};

TEST_F(DiffViewsTest, CommitStatAndCommitDiff) {
    // Sixty one-line files and one binary make 61 changes, more than the 50 a view lists. The
    // totals still cover the unlisted ones: 60 insertions, with none from bin.dat.
    for (int i = 0; i < 60; ++i) repo.write("f" + std::to_string(i) + ".txt", "line\n");
    repo.write("bin.dat", std::string("\0\1", 2));
    std::string root = repo.commit_all("root");
    // The spaces have to be trimmed off, because Git would not resolve the padded text as a
    // revision.
    auto stat = commit_stat(repo.path(), " " + root + " ").value();
    EXPECT_EQ(stat.files.size(), 50u);
    EXPECT_EQ(stat.total_files, 61u);
    EXPECT_EQ(stat.insertions, 60u);
    // A root commit has no parent to compare with, so the base is absent and its files appear as
    // additions with empty old content.
    auto root_diff = commit_diff(repo.path(), root).value();
    EXPECT_EQ(root_diff.base_sha, std::nullopt);
    EXPECT_EQ(root_diff.files.size(), 50u);
    EXPECT_TRUE(root_diff.truncated);
    EXPECT_EQ(root_diff.files[0].status, "A");
    EXPECT_EQ(root_diff.files[0].old_content, "");

    // The moved file keeps its content, so Git pairs the deletion with the addition as a rename.
    // With the edit of f2.txt that makes two changed files, not three.
    repo.git({"mv", "f1.txt", "moved.txt"});
    repo.write("f2.txt", "changed\n");
    std::string second = repo.commit_all("second");
    auto d = commit_diff(repo.path(), second).value();
    EXPECT_EQ(d.base_sha, root);
    ASSERT_EQ(d.files.size(), 2u);
    EXPECT_FALSE(d.truncated);
    std::map<std::string, WorktreeFileDiff> by_path;
    for (auto const& f : d.files) by_path[f.path] = f;
    EXPECT_EQ(by_path["f2.txt"].old_content, "line\n");
    EXPECT_EQ(by_path["f2.txt"].new_content, "changed\n");
    EXPECT_EQ(by_path["moved.txt"].status, "R");
    auto s2 = commit_stat(repo.path(), second).value();
    EXPECT_EQ(s2.total_files, 2u);
    // A revision that can't be resolved gives an empty view, not an error, on which value() would
    // throw. The last two look like options, and Git must not act on them as such.
    for (std::string bad : {"", "   ", "no-such", "--all", "-h"}) {
        EXPECT_EQ(json::write(commit_stat(repo.path(), bad).value()).dump(),
                  R"({"files":[],"insertions":0,"deletions":0,"totalFiles":0})");
        EXPECT_EQ(json::write(commit_diff(repo.path(), bad).value()).dump(), R"({"baseSha":null,"files":[],"truncated":false})");
    }
    auto bin_stat = commit_stat(repo.path(), root).value();
    bool saw_binary = false;
    // Git's numstat gives no line counts for a binary file, so the entry is recognised by its flag
    // together with a missing or zero insertion count.
    for (auto const& f : bin_stat.files)
        if (f.path == "bin.dat") saw_binary = f.binary && !f.insertions;
    // bin.dat sorts before the f*.txt files, so it is among the first 50.
    EXPECT_TRUE(saw_binary);
}

// Names git quotes in a plain numstat (or that a trim would change) come back
// as they stand, decoded only for the reply; a renamed one by its new name.
TEST_F(DiffViewsTest, CommitStatKeepsNamesGitWouldQuote) {
    repo.write("docs/old/a.md", "a\n");
    repo.commit_all("base");
    // Plain numstat would shorten this rename to docs/{old => new}/a.md, which is no usable path.
    repo.git({"mv", "docs/old", "docs/new"});
    // Only the name with the byte 0xff differs between the two columns: that byte can't occur in
    // UTF-8, so it is shown as U+FFFD, the three bytes ef bf bd.
    struct Case {
        std::string name, shown;
    } const cases[] = {
        {"tab\tx.txt", "tab\tx.txt"},
        {"quo\"te.txt", "quo\"te.txt"},
        {"solo-\xff.txt", "solo-\xef\xbf\xbd.txt"},
        {" lead.txt", " lead.txt"},
        {"trail.txt ", "trail.txt "},
        {"caf\u00e9.txt", "caf\u00e9.txt"},
        {"back\\slash.txt", "back\\slash.txt"},
    };
    for (auto const& c : cases) repo.write(c.name, "x\ny\n");
    std::string const second = repo.commit_all("odd names");
    auto stat = commit_stat(repo.path(), second).value();
    std::map<std::string, CommitFileStat> by_path;
    for (auto const& f : stat.files) by_path[f.path] = f;
    // The extra file is the rename. The map's size is compared as well, because two names reported
    // alike would collapse into one key.
    EXPECT_EQ(stat.total_files, std::size(cases) + 1);
    EXPECT_EQ(by_path.size(), std::size(cases) + 1);
    for (auto const& c : cases) {
        ASSERT_TRUE(by_path.contains(c.shown)) << testing::PrintToString(c.name);
        EXPECT_EQ(by_path[c.shown].insertions, 2u);
    }
    ASSERT_TRUE(by_path.contains("docs/new/a.md"));
    EXPECT_EQ(by_path["docs/new/a.md"].insertions, 0u);
    EXPECT_EQ(stat.insertions, 2 * std::size(cases));
}

TEST_F(DiffViewsTest, BranchDiffAndItsErrors) {
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    std::string base = repo.git({"rev-parse", "HEAD"});
    repo.git({"checkout", "-q", "-b", "fix"});
    repo.write("a.txt", "fixed\n");
    repo.commit_all("fix");
    repo.git({"checkout", "-q", "main"});
    // A blank base is no error: the comparison starts from the commit main stands on. As main is
    // checked out again by now, the fixed text can only come from the branch, not from the working
    // files.
    auto d = branch_diff(repo.path(), " fix ", std::string("  "));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->base_sha, base);
    ASSERT_EQ(d->files.size(), 1u);
    EXPECT_EQ(d->files[0].new_content, "fixed\n");
    auto none = branch_diff(repo.path(), "main", std::string("main"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->files.empty());

    std::filesystem::create_directories(dir / "plain");
    // The whole JSON is compared, so the kind, the wording and the order of fields are all fixed.
    // A missing branch and a missing target share a kind and differ only in their message.
    struct Case {
        std::filesystem::path where;
        std::string branch;
        std::optional<std::string> base;
        std::string json;
    } const cases[] = {
        {dir / "plain", "fix", std::nullopt,
         R"({"kind":"notARepo","message":"This folder is not a Git repository.","raw":"","files":[]})"},
        {repo.path(), " ", std::nullopt,
         R"({"kind":"invalidName","message":"The proposed-fix branch name is empty.","raw":"","files":[]})"},
        {repo.path(), "gone", std::nullopt,
         R"({"kind":"branchNotFound","message":"The proposed-fix branch 'gone' no longer exists.","raw":"","files":[]})"},
        {repo.path(), "fix", std::string("deleted"),
         R"({"kind":"branchNotFound","message":"The merge target 'deleted' no longer exists.","raw":"","files":[]})"},
    };
    for (auto const& c : cases) {
        auto r = branch_diff(c.where, c.branch, c.base);
        ASSERT_FALSE(r);
        EXPECT_EQ(json::write(r.error()).dump(), c.json);
    }
}

TEST_F(DiffViewsTest, WorktreeDiffReadsOnlyInsideTheCheckout) {
    repo.write("tracked.txt", "t\n");
    repo.write("gone.txt", "g\n");
    repo.commit_all("base");
    auto checkout = dir / "wt";
    // The linked checkout starts at main's commit and nothing is committed in it, so the project's
    // HEAD is still the base when the diff is taken.
    repo.git({"worktree", "add", "-q", "-b", "session", checkout.string()});
    GitRepo wt(checkout, false);
    wt.write("tracked.txt", "changed\n");
    std::filesystem::remove(checkout / "gone.txt");
    wt.write("staged.txt", "s\n");
    wt.git({"add", "staged.txt"});
    // Comparing with HEAD alone would leave this file out, as Git does not list untracked files in
    // a diff; the view has to add them itself.
    wt.write("untracked.txt", "u\n");
    test::write_text(dir / "secret.txt", "outside");
    std::filesystem::create_symlink(dir / "secret.txt", checkout / "escape");
    std::filesystem::create_symlink("tracked.txt", checkout / "inner-link");

    auto d = worktree_diff(repo.path(), checkout).value();
    EXPECT_EQ(d.base_sha, repo.git({"rev-parse", "HEAD"}));
    std::map<std::string, WorktreeFileDiff> by_path;
    for (auto const& f : d.files) by_path[f.path] = f;
    // The six are the edited, deleted, staged and untracked files and the two links. The file
    // secret.txt lies beside the checkout and is not among them.
    EXPECT_EQ(by_path.size(), 6u);
    EXPECT_EQ(by_path["tracked.txt"].new_content, "changed\n");
    EXPECT_EQ(by_path["gone.txt"].status, "D");
    EXPECT_EQ(by_path["gone.txt"].new_content, "");
    EXPECT_EQ(by_path["staged.txt"].status, "A");
    EXPECT_EQ(by_path["untracked.txt"].status, "A");
    // A link shows its target path, never the content behind it.
    EXPECT_EQ(by_path["escape"].new_content, (dir / "secret.txt").string());
    EXPECT_EQ(by_path["inner-link"].new_content, "tracked.txt");
    // A project folder that does not exist gives an empty diff, even though the checkout still
    // holds changes.
    EXPECT_TRUE(worktree_diff(dir / "missing", checkout).value().files.empty());
}

}  // namespace
}  // namespace ravel::worktree
