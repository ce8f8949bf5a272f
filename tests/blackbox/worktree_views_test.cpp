#include <gtest/gtest.h>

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
    EXPECT_EQ(listed["ok"][1]["managed"], false);
    EXPECT_EQ(h.call("list_worktrees", {{"projectPath", (dir / "data").string()}})["ok"], Json::array());

    auto stat = h.call("commit_stat", {{"projectPath", path}, {"hash", first}});
    EXPECT_EQ(stat["ok"]["totalFiles"], 1);
    auto diff = h.call("commit_diff", {{"projectPath", path}, {"hash", "--all"}});
    EXPECT_EQ(diff["ok"].dump(), R"({"baseSha":null,"files":[],"truncated":false})");
    auto missing = h.call("branch_diff", {{"projectPath", path}, {"branch", "nope"}});
    EXPECT_EQ(missing["err"]["kind"], "branchNotFound");
    EXPECT_EQ(missing["err"]["message"], "The proposed-fix branch 'nope' no longer exists.");
    auto wt = h.call("worktree_diff", {{"projectPath", path}, {"worktreePath", (dir / "side").string()}});
    EXPECT_EQ(wt["ok"]["baseSha"], first);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
