#include <gtest/gtest.h>

#include <functional>

#include "core/fs.h"
#include "handover/artifact_commit.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::commit_handover_artifact_unlocked;

// A session checkout on its branch with the reviewed HEAD and working tree.
struct ArtifactCommitTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string head;
    std::string tree;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.git({"switch", "-q", "-c", "session"});
        repo.write("a.txt", "work in progress\n");
        head = repo.git({"rev-parse", "HEAD"});
        repo.git({"add", "-A"});
        tree = repo.git({"write-tree"});
        repo.git({"reset", "-q"});
    }
    std::expected<handover::HandoverArtifactResult, git::GitOpError> commit(std::filesystem::path const& at,
                                                                            std::string const& markdown = "# Goal\n") {
        return commit_handover_artifact_unlocked(at, "session", head, tree, markdown);
    }
};

TEST_F(ArtifactCommitTest, CommitsTheNoteAloneAndKeepsTheOtherWork) {
    auto saved = commit(repo.path(), "# Goal\n\nFinish.\n");
    ASSERT_TRUE(saved) << saved.error().message << " / " << saved.error().raw;
    EXPECT_EQ(repo.git({"rev-parse", "session"}), saved->commit_sha);
    EXPECT_EQ(repo.git({"rev-parse", "session^"}), head);
    EXPECT_EQ(repo.git({"diff-tree", "--no-commit-id", "--name-only", "-r", saved->commit_sha}), saved->relative_path);
    EXPECT_EQ(repo.git({"show", saved->commit_sha + ":" + saved->relative_path}) + "\n", "# Goal\n\nFinish.\n");
    // The uncommitted edit is still uncommitted; the note is clean in the index.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M a.txt");
}

TEST_F(ArtifactCommitTest, RefusesAndLeavesNothingBehind) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::filesystem::path at;
        std::string markdown;
        std::string message;
    };
    std::filesystem::create_directories(repo.path() / "sub");
    std::vector<Case> const cases = {
        {"blank note", nullptr, repo.path(), " \n\t", "The handover is empty. Add a goal, outcome, or next step before continuing."},
        {"sub-folder", nullptr, repo.path() / "sub", "# Goal\n", "The handover must be saved from the session workspace root."},
        {"new untracked file", [&] { repo.write("new.txt", "x\n"); }, repo.path(), "# Goal\n",
         "The source files changed after review. Regenerate the handover before saving it."},
        {"commit after review", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "later"}); }, repo.path(),
         "# Goal\n", "The source checkpoint changed after review. Regenerate the handover before saving it."},
        {"other branch", [&] { repo.git({"switch", "-q", "main"}); }, repo.path(), "# Goal\n",
         "This workspace moved from \"session\" to \"main\". Review it before saving the handover."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        repo.git({"switch", "-q", "session"});
        repo.git({"reset", "-q", head});
        std::filesystem::remove(repo.path() / "new.txt");
        if (c.prepare) c.prepare();
        std::string const tip = repo.git({"rev-parse", "session"});
        auto saved = commit(c.at, c.markdown);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, c.message);
        EXPECT_EQ(repo.git({"rev-parse", "session"}), tip);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".ravelthorn" / "handovers") &&
                     !std::filesystem::is_empty(repo.path() / ".ravelthorn" / "handovers"));
    }
}

TEST_F(ArtifactCommitTest, ARepositoryWithoutCommitsHasNothingToHandOver) {
    GitRepo empty{dir / "empty"};
    auto saved = commit_handover_artifact_unlocked(empty.path(), "main", head, tree, "# Goal\n");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Save the project's first checkpoint before creating a handover.");
}

}  // namespace
}  // namespace ravel::test
