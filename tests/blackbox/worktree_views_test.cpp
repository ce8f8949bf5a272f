/*
 * Checks what the worktree, commit and branch views answer for real repositories, from a plain
 * listing to file names that are hard to carry through git's text output. The two diff tests
 * follow one path: commit a base, change files in a second checkout, ask for the worktree diff,
 * then commit there and ask for the commit and branch diffs. The change is the same at every
 * stage, so the same paths, statuses and contents are expected from all three views.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(WorktreeViewsBlackBox, ListingAndDiffCommands) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    std::string first = repo.commit_all("first");
    repo.git({"worktree", "add", "-q", "-b", "side", (dir / "side").string()});
    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    std::string const path = repo.path().string();

    auto listed = h.call("list_worktrees", {{"projectPath", path}});
    ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["isMain"], true);
    EXPECT_EQ(listed["ok"][1]["branch"], "side");
    // This worktree was made by plain git in a folder of the test's own, so it is listed but not
    // counted as managed.
    EXPECT_EQ(listed["ok"][1]["managed"], false);
    // A folder that is not a repository gives an empty list, not an error.
    EXPECT_EQ(h.call("list_worktrees", {{"projectPath", (dir / "data").string()}})["ok"], Json::array());

    auto stat = h.call("commit_stat", {{"projectPath", path}, {"hash", first}});
    EXPECT_EQ(stat["ok"]["totalFiles"], 1);
    // Git would read this value as an option, not as a commit. The view answers with an empty diff
    // instead of a listing of everything.
    auto diff = h.call("commit_diff", {{"projectPath", path}, {"hash", "--all"}});
    EXPECT_EQ(diff["ok"].dump(), R"({"baseSha":null,"files":[],"truncated":false})");
    auto missing = h.call("branch_diff", {{"projectPath", path}, {"branch", "nope"}});
    EXPECT_EQ(missing["err"]["kind"], "branchNotFound");
    EXPECT_EQ(missing["err"]["message"], "The proposed-fix branch 'nope' no longer exists.");
    // The side branch has no commits of its own, so its base is the commit it was made from.
    auto wt = h.call("worktree_diff", {{"projectPath", path}, {"worktreePath", (dir / "side").string()}});
    EXPECT_EQ(wt["ok"]["baseSha"], first);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Names git quotes in a plain listing (or that a trim would change) reach the
// view with their real bytes: the path as it stands, both sides read.
TEST(WorktreeViewsBlackBox, WorktreeDiffKeepsNamesGitWouldQuote) {
    TempDir dir;
    GitRepo repo(dir / "project");
    struct Case {
        std::string name;        // the file's name in the checkout
        std::string change;      // "untracked", "modified", "deleted", "renamed" (from name + ".old")
        // Equal to name except for the byte 0xff, which is not valid UTF-8 and so cannot stand in
        // JSON text: "odd-\xff.txt" is shown with U+FFFD in its place.
        std::string shown;       // the path the view answers
        std::string status;
        // Empty when the file has no old side, as new_content is when the file is deleted.
        std::string old_content;
        std::string new_content;
    };
    std::vector<Case> const cases = {
        {"tab\tx.txt", "untracked", "tab\tx.txt", "A", "", "tab\n"},
        {" lead.txt", "untracked", " lead.txt", "A", "", "lead\n"},
        {"trail.txt ", "untracked", "trail.txt ", "A", "", "trail\n"},
        {"caf\u00e9.txt", "untracked", "caf\u00e9.txt", "A", "", "cafe\n"},
        {"new\nline.txt", "untracked", "new\nline.txt", "A", "", "newline\n"},
        {"quo\"te.txt", "untracked", "quo\"te.txt", "A", "", "quote\n"},
        {"back\\slash.txt", "untracked", "back\\slash.txt", "A", "", "backslash\n"},
        {"odd-\xff.txt", "untracked", "odd-\ufffd.txt", "A", "", "odd\n"},
        {"\u00fcber dir/ f.txt", "untracked", "\u00fcber dir/ f.txt", "A", "", "nested\n"},
        {"mod \u00e9.txt", "modified", "mod \u00e9.txt", "M", "before\n", "after\n"},
        {"del\t\u00e9.txt", "deleted", "del\t\u00e9.txt", "D", "gone\n", ""},
        {"to \u00e9.txt", "renamed", "to \u00e9.txt", "R", "moved line\nsecond\nthird\n",
         "moved line\nsecond\nthird\n"},
    };
    for (auto const& c : cases) {
        if (c.change == "modified" || c.change == "deleted") repo.write(c.name, c.old_content);
        if (c.change == "renamed") repo.write(c.name + ".old", c.old_content);
    }
    std::string const base = repo.commit_all("base");
    auto const checkout = dir / "session";
    repo.git({"worktree", "add", "-q", "-b", "session", checkout.string()});
    GitRepo wt(checkout, false);
    // The rename is staged by git mv while the other changes stay unstaged or untracked, so the
    // worktree diff has to gather all of these. The renamed file keeps its content, which lets git
    // pair the two names.
    for (auto const& c : cases) {
        if (c.change == "deleted") std::filesystem::remove(checkout / c.name);
        else if (c.change == "renamed") wt.git({"mv", c.name + ".old", c.name});
        else wt.write(c.name, c.new_content);
    }

    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    auto wt_diff = h.call("worktree_diff", {{"projectPath", repo.path().string()}, {"worktreePath", checkout.string()}});
    ASSERT_TRUE(wt_diff.contains("ok")) << wt_diff.dump();
    EXPECT_EQ(wt_diff["ok"]["baseSha"], base);
    // Keyed by path, so the order of files in the reply does not matter.
    std::map<std::string, Json> by_path;
    for (auto const& f : wt_diff["ok"]["files"]) by_path[f["path"].get<std::string>()] = f;
    // The 12 cases must give 12 paths. A rename reported as a deletion plus an addition would
    // bring in the ".old" name and make 13.
    EXPECT_EQ(by_path.size(), cases.size()) << wt_diff.dump();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the lookup below, because operator[] on a map would insert an empty
        // entry for a missing path.
        ASSERT_TRUE(by_path.count(c.shown)) << wt_diff.dump();
        auto const& f = by_path[c.shown];
        EXPECT_EQ(f["status"], c.status);
        EXPECT_EQ(f["oldContent"], c.old_content);
        EXPECT_EQ(f["newContent"], c.new_content);
    }

    // The committed form of the same changes, through the revision views.
    wt.git({"add", "-A"});
    // Once committed, the untracked files count as added, so the statuses in the table still hold.
    wt.git({"commit", "-q", "-m", "odd names"});
    std::map<std::string, Json> committed;
    // The checkout itself is passed as the project, so HEAD means the session's new commit and not
    // the base in the main checkout.
    auto commit = h.call("commit_diff", {{"projectPath", checkout.string()}, {"hash", "HEAD"}});
    for (auto const& f : commit["ok"]["files"]) committed[f["path"].get<std::string>()] = f;
    auto branch = h.call("branch_diff", {{"projectPath", repo.path().string()}, {"branch", "session"}});
    ASSERT_TRUE(branch.contains("ok")) << branch.dump();
    // The session branch is exactly one commit ahead of the base, so both views describe the same
    // change and must agree on the order of files too.
    EXPECT_EQ(branch["ok"]["files"], commit["ok"]["files"]);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(committed.count(c.shown)) << commit.dump();
        EXPECT_EQ(committed[c.shown]["status"], c.status);
        EXPECT_EQ(committed[c.shown]["oldContent"], c.old_content);
        EXPECT_EQ(committed[c.shown]["newContent"], c.new_content);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A file whose name is near the longest a name may be (254 bytes) is shown
// like any other, both sides as plain git shows them: changed in a session
// checkout, then committed there.
TEST(WorktreeViewsBlackBox, AFileWithANameNearTheLongestIsShownLikeAnyOther) {
    TempDir dir;
    GitRepo repo(dir / "project");
    // Common file systems allow 255 bytes for a name, which leaves room for one more. A helper
    // file named by adding a suffix such as ".old" would need 258 and could not be created.
    std::string const name(254, 'n');
    repo.write(name, "before\n");
    std::string const base = repo.commit_all("base");
    auto const checkout = dir / "session";
    repo.git({"worktree", "add", "-q", "-b", "session", checkout.string()});
    GitRepo wt(checkout, false);
    wt.write(name, "after\n");
    // The helper's output comes without the final newline, so it is put back before the comparison
    // with the view's content.
    std::string const old_by_git = repo.git({"show", base + ":" + name, "--"}) + "\n";
    ASSERT_EQ(old_by_git, "before\n");

    Harness h({.data_dir = dir / "data", .home = dir / "home"});
    // A failed ASSERT inside the lambda leaves only the lambda, so the views that follow are still
    // checked.
    auto const expect_one_change = [&](Json const& reply) {
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        ASSERT_EQ(reply["ok"]["files"].size(), 1u) << reply.dump();
        auto const& f = reply["ok"]["files"][0];
        EXPECT_EQ(f["path"], name);
        EXPECT_EQ(f["status"], "M");
        EXPECT_EQ(f["oldContent"], old_by_git);
        EXPECT_EQ(f["newContent"], "after\n");
    };
    {
        // Each call has its own block so that the trace names just the view that failed.
        SCOPED_TRACE("worktree_diff");
        expect_one_change(
            h.call("worktree_diff", {{"projectPath", repo.path().string()}, {"worktreePath", checkout.string()}}));
    }
    // The file is already tracked, so -a is enough to take in the change.
    wt.git({"commit", "-q", "-am", "long name"});
    // Confirms with plain git that the commit holds the new content before the two revision views
    // are asked for it.
    ASSERT_EQ(wt.git({"show", "HEAD:" + name, "--"}), "after");
    {
        SCOPED_TRACE("commit_diff");
        expect_one_change(h.call("commit_diff", {{"projectPath", checkout.string()}, {"hash", "HEAD"}}));
    }
    {
        SCOPED_TRACE("branch_diff");
        expect_one_change(h.call("branch_diff", {{"projectPath", repo.path().string()}, {"branch", "session"}}));
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
