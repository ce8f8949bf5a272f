#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "git_changes/discard.h"
#include "support/git_scenarios.h"
#include "support/private_home.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitErrorKind;

struct DiscardTest : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    GitRepo repo = committed_repo(dir / "repo");
};

TEST_F(DiscardTest, UntrackedFilesAndLinksAreDeletedOnlyWithTheirIdentity) {
    repo.write("empty.txt", "");
    ::symlink("nowhere", (repo.path() / "dangling").c_str());
    for (std::string path : {"empty.txt", "dangling"}) {
        auto preview = discard_git_path_preview(repo.path(), path);
        ASSERT_TRUE(preview) << preview.error().message;
        ASSERT_TRUE(preview->target_identity);
        auto const& id = *preview->target_identity;
        if (path == "empty.txt") {
            EXPECT_EQ(id.file_type, DiscardTargetFileType::RegularFile);
            EXPECT_EQ(id.byte_length, 0u);
            EXPECT_EQ(id.content_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        } else {
            EXPECT_EQ(id.file_type, DiscardTargetFileType::Symlink);
            EXPECT_EQ(id.byte_length, 7u);
        }
        auto unconfirmed = discard_git_path(repo.path(), path, false, preview->proof, id);
        ASSERT_FALSE(unconfirmed);
        EXPECT_EQ(unconfirmed.error().message, "Confirm that you want to permanently delete this untracked file.");
        auto no_identity = discard_git_path(repo.path(), path, true, preview->proof, std::nullopt);
        ASSERT_FALSE(no_identity);
        EXPECT_EQ(no_identity.error().raw, "discard confirmation omitted expected_target_identity");
        auto done = discard_git_path(repo.path(), path, true, preview->proof, id);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->message, "Discarded changes in " + path + ".");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(repo.path() / path)));
    }
}

TEST_F(DiscardTest, AModeChangeGitCannotSeeStillRefusesTheDelete) {
    repo.write("u.txt", "data");
    ::chmod((repo.path() / "u.txt").c_str(), 0644);
    auto preview = discard_git_path_preview(repo.path(), "u.txt");
    ASSERT_TRUE(preview);
    ::chmod((repo.path() / "u.txt").c_str(), 0600);
    auto r = discard_git_path(repo.path(), "u.txt", true, preview->proof, preview->target_identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The untracked file changed after you reviewed it. Refresh Git and confirm the current file before deleting "
              "it.");
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "u.txt"));

    repo.write("u.txt", "data+");
    r = discard_git_path(repo.path(), "u.txt", true, preview->proof, preview->target_identity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kStaleProofMessage);
}

TEST_F(DiscardTest, TrackedChangesReturnToTheIndexVersion) {
    repo.write("a.txt", "staged\n");
    repo.git({"add", "a.txt"});
    repo.write("a.txt", "staged and more\n");
    auto preview = discard_git_path_preview(repo.path(), "a.txt");
    ASSERT_TRUE(preview);
    EXPECT_FALSE(preview->untracked);
    EXPECT_FALSE(preview->target_identity);
    auto r = discard_git_path(repo.path(), "a.txt", false, preview->proof, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "staged\n");
    auto only_staged = discard_git_path_preview(repo.path(), "a.txt");
    ASSERT_FALSE(only_staged);
    EXPECT_EQ(only_staged.error().message, "Only unstaged working-tree changes can be discarded here.");
}

TEST_F(DiscardTest, LinkedDirectoriesOutsideAndConflictsAreRefused) {
    TempDir outside;
    write_text(outside / "secret.txt", "s");
    ::symlink(outside.path().c_str(), (repo.path() / "out").c_str());
    auto r = discard_target_identity(repo.path(), "out/secret.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The selected file is outside this repository.");

    content_conflict(repo);
    auto c = discard_git_path_preview(repo.path(), "c.txt");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, GitErrorKind::MergeConflict);
}

TEST_F(DiscardTest, IndexEntryModes) {
    repo.write("x.sh", "#!/bin/sh\n");
    ::chmod((repo.path() / "x.sh").c_str(), 0755);
    ::symlink("a.txt", (repo.path() / "link").c_str());
    repo.commit_all("more");
    EXPECT_TRUE(index_entry_is_regular_file(repo.path(), "a.txt"));
    EXPECT_TRUE(index_entry_is_regular_file(repo.path(), "x.sh"));
    EXPECT_FALSE(index_entry_is_regular_file(repo.path(), "link"));
    EXPECT_FALSE(index_entry_is_regular_file(repo.path(), "absent"));
}

}  // namespace
}  // namespace ravel::test
