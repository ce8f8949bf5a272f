// A relative RAVELTHORN_APP_DATA_DIR below the folder the application starts
// in: the folder is taken against that working folder once, so what the
// application makes there for git (the reviewed-head hooks of a commit) is
// handed to git by an absolute path, and the repository's own hooks run as
// plain git runs them.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

TEST(RelativeDataFolderBlackBox, ACommitTheRepositorysPreCommitRefusesIsNotMade) {
    TempDir dir;
    fs::path const start = dir / "start";
    fs::create_directories(start);
    GitRepo repo = committed_repo(dir / "project", "f.txt", "one\n");
    std::string const head = repo.git({"rev-parse", "HEAD"});
    repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho 'refused by the project' >&2\nexit 1\n");
    fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
    repo.write("f.txt", "selected\n");

    Harness h({.data_dir = "rel-data",
               .home = dir / "home",
               .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}},
               .cwd = start});
    auto const commit = h.call("git_commit_selected",
                               {{"projectPath", repo.path().string()}, {"message", "selected"}, {"selectedPaths", {"f.txt"}}});
    ASSERT_TRUE(commit.contains("err")) << commit.dump();
    EXPECT_NE(commit.dump().find("refused by the project"), std::string::npos) << commit.dump();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M f.txt");
    // The data folder is the one below the working folder; nothing of it
    // stands below the project.
    EXPECT_TRUE(fs::exists(start / "rel-data" / "ravelthorn.db"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.path() / "rel-data")));
    EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
}

}  // namespace
}  // namespace ravel::test
