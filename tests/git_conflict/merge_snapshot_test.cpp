#include <gtest/gtest.h>

#include "git_conflict/merge_conclusion.h"
#include "support/git_scenarios.h"

namespace ravel::test {
namespace {

// The merge files put back after a refused merge commit are replaced the same
// way as the index: a reader holding the old file keeps seeing it whole.
TEST(MergeSnapshot, MergeFilesAreRestoredByReplacement) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo", "seed.txt", "seed\n");
    content_conflict(repo);
    auto snapshot = git_conflict::MergeSnapshot::capture(repo.path());
    ASSERT_TRUE(snapshot);
    auto msg = repo.path() / ".git" / "MERGE_MSG";
    std::string const saved = read_text(msg);
    write_text(msg, "rewritten by a hook\n");
    std::filesystem::create_hard_link(msg, dir / "msg-link");
    std::filesystem::remove(repo.path() / ".git" / "MERGE_HEAD");
    write_text(repo.path() / ".git" / "AUTO_MERGE", "appeared\n");
    bool had_auto_merge = false;
    for (auto const& f : snapshot->files) had_auto_merge = had_auto_merge || (f.path.filename() == "AUTO_MERGE" && f.contents);
    ASSERT_TRUE(snapshot->restore());
    EXPECT_EQ(read_text(msg), saved);
    EXPECT_EQ(read_text(dir / "msg-link"), "rewritten by a hook\n");
    EXPECT_TRUE(std::filesystem::exists(repo.path() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(std::filesystem::exists(repo.path() / ".git" / "AUTO_MERGE"), had_auto_merge);
}

// While the user's git holds the index lock, the merge files it may be
// writing are left to it; with nothing changed there is nothing to put back.
TEST(MergeSnapshot, TheUsersIndexLockLeavesTheMergeFilesToItsGit) {
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo", "seed.txt", "seed\n");
    content_conflict(repo);
    auto snapshot = git_conflict::MergeSnapshot::capture(repo.path());
    ASSERT_TRUE(snapshot);
    auto const lock = repo.path() / ".git" / "index.lock";
    write_text(lock, "");
    EXPECT_TRUE(snapshot->restore());
    auto msg = repo.path() / ".git" / "MERGE_MSG";
    std::string const saved = read_text(msg);
    write_text(msg, "written by the user's git\n");
    auto refused = snapshot->restore();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("index.lock"), std::string::npos) << refused.error();
    EXPECT_EQ(read_text(msg), "written by the user's git\n");
    EXPECT_EQ(read_text(lock), "");
    std::filesystem::remove(lock);
    ASSERT_TRUE(snapshot->restore());
    EXPECT_EQ(read_text(msg), saved);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace ravel::test
