// A relative TMPDIR, the user's own 0700 folder below the folder the
// application starts in: git, run in the project, is handed absolute paths of
// what the application made for it (the private index of a selected commit,
// the patch of a hunk), and nothing is looked for or made below the project.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct RelativeTempFolderBlackBox : ::testing::Test {
    TempDir dir;
    fs::path const start = dir / "start";
    GitRepo repo = committed_repo(dir / "project", "f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");

    void SetUp() override {
        fs::create_directories(start / "rel-tmp");
        ::chmod((start / "rel-tmp").c_str(), 0700);
    }
    Harness::Options options() {
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"TMPDIR", "rel-tmp"}, {"RAVELTHORN_HOME", (dir / "rh").string()}},
                .cwd = start};
    }
    void expect_nothing_below_the_project() const {
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo.path() / "rel-tmp")));
        EXPECT_TRUE(names_in(start / "rel-tmp").empty());
    }
};

TEST_F(RelativeTempFolderBlackBox, ASelectedCommitHandsGitItsPrivateIndexByAnAbsolutePath) {
    repo.write("f.txt", "picked\n");
    repo.write("u.txt", "not picked\n");
    Harness h(options());
    auto commit = h.call("git_commit_selected",
                         {{"projectPath", repo.path().string()}, {"message", "pick"}, {"selectedPaths", {"f.txt"}}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "f.txt");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? u.txt");
    expect_nothing_below_the_project();
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(RelativeTempFolderBlackBox, AStagedHunkHandsGitItsPatchByAnAbsolutePath) {
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    Harness h(options());
    std::string const path = repo.path().string();
    auto diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}});
    ASSERT_TRUE(diff.contains("ok")) << diff.dump();
    ASSERT_EQ(diff["ok"]["hunks"].size(), 2u);
    auto staged = h.call("stage_git_hunk", {{"projectPath", path}, {"path", "f.txt"},
                                            {"hunkId", diff["ok"]["hunks"][0]["id"]},
                                            {"expectedProof", diff["ok"]["proof"]}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(staged["ok"]["message"], "Staged one hunk in f.txt.");
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");
    expect_nothing_below_the_project();
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
