// A saved index put back after a write of several steps: only where it
// changed, and under git's own index lock, so the user's git holding that
// lock keeps the index it is writing.
#include <gtest/gtest.h>

#include "git/index_snapshot.h"
#include "support/git_scenarios.h"
#include "support/private_write_folders.h"

namespace ravel::test {
namespace {

TEST(IndexSnapshot, TheUsersIndexLockKeepsTheIndexItIsWriting) {
    TempDir dir;
    PrivateWriteFolders folders{dir / "private"};
    GitRepo repo = committed_repo(dir / "repo");
    auto snapshot = git::IndexSnapshot::capture(repo.path());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    auto const index = repo.path() / ".git" / "index";
    auto const lock = repo.path() / ".git" / "index.lock";
    std::string const saved = read_text(index);
    write_text(lock, "");
    EXPECT_TRUE(snapshot->restore());  // nothing changed: nothing to put back

    repo.write("b.txt", "b\n");
    std::filesystem::remove(lock);
    repo.git({"add", "b.txt"});
    std::string const users = read_text(index);
    write_text(lock, "");
    auto refused = snapshot->restore();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("index.lock"), std::string::npos) << refused.error();
    EXPECT_EQ(read_text(index), users);
    EXPECT_EQ(read_text(lock), "");

    std::filesystem::remove(lock);
    ASSERT_TRUE(snapshot->restore());
    EXPECT_EQ(read_text(index), saved);
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(folders.write_records(), 0u);
}

}  // namespace
}  // namespace ravel::test
