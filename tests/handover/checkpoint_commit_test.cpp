#include <gtest/gtest.h>

#include "git/worktree_snapshot.h"
#include "handover/checkpoint_commit.h"
#include "handover/merge_guards.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;

struct Checkpoint : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    handover::CheckpointExpectation expected;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.write("a.txt", "b\n");
        expected = {"main", repo.git({"rev-parse", "HEAD"}), repo.git({"write-tree"}),
                    *git::snapshot_working_tree(repo.path()), "checkpoint"};
    }
};

TEST_F(Checkpoint, CommitsTheProvenSnapshot) {
    auto r = handover::commit_handover_checkpoint_inner(repo.path(), expected);
    ASSERT_TRUE(r) << r.error().message << " " << r.error().raw;
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^{tree}"}), expected.worktree_tree);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), expected.parent);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
}

TEST_F(Checkpoint, AnythingThatMovedRefusesAndWritesNothing) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
        GitErrorKind kind;
    };
    std::vector<Case> cases = {
        {"files changed", [&] { repo.write("a.txt", "c\n"); }, GitErrorKind::DirtyTree},
        {"branch moved", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "x"}); }, GitErrorKind::StalePreview},
        {"other branch", [&] { repo.git({"switch", "-q", "-c", "other"}); }, GitErrorKind::BranchMismatch},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto head = repo.git({"rev-parse", "HEAD"});
        auto r = handover::commit_handover_checkpoint_inner(repo.path(), expected);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().message.find("Nothing was committed or merged."), std::string::npos);
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
        EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
    }
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

std::string upper_id(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct ReviewedCheckpoint : Checkpoint {
    std::expected<git::GitOpResult, git::GitOpError> commit(std::string const& head, std::string const& message = " save ") {
        return handover::commit_reviewed_handover_checkpoint(repo.path(), " main ", head, expected.index_tree,
                                                             upper_id(expected.worktree_tree), message);
    }
};

// A repeated request whose first attempt moved the branch (with or without
// the index synchronised) is answered again without a second commit.
TEST_F(ReviewedCheckpoint, ARepeatedRequestIsRecognisedNotCommittedTwice) {
    auto first = commit(upper_id(expected.parent));
    ASSERT_TRUE(first) << first.error().message << " " << first.error().raw;
    EXPECT_EQ(first->message, "Reviewed source committed on \"main\". Nothing was merged.");
    auto again = commit(expected.parent);
    ASSERT_TRUE(again) << again.error().message << " " << again.error().raw;
    EXPECT_EQ(again->message, "Reviewed source commit on \"main\" was recovered. Nothing was merged.");
    EXPECT_EQ(again->new_sha, first->new_sha);
    EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2");

    // Killed between the ref move and the index synchronisation.
    repo.git({"reset", "-q", "--mixed", expected.parent});
    std::string const made = repo.git({"commit-tree", expected.worktree_tree, "-p", expected.parent, "-m", "save"});
    repo.git({"update-ref", "refs/heads/main", made, expected.parent});
    ASSERT_EQ(repo.git({"write-tree"}), expected.index_tree);
    auto recovered = commit(expected.parent);
    ASSERT_TRUE(recovered) << recovered.error().message << " " << recovered.error().raw;
    EXPECT_EQ(recovered->new_sha, made);
    EXPECT_EQ(repo.git({"write-tree"}), expected.worktree_tree);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(ReviewedCheckpoint, RefusalsBeforeAnyWrite) {
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string head;
        std::string message;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"blank message", nullptr, "", "  ", "The reviewed commit message is required."},
        {"short id", nullptr, "abc", " save ", "The expected source HEAD is not a complete Git commit ID."},
        {"untracked file", [&] { repo.write("new.txt", "n\n"); }, "", " save ",
         "The source files changed after the handover was generated. Regenerate it before continuing."},
        {"staged only", [&] { repo.git({"add", "a.txt"}); }, "", " save ",
         "The staged source changes moved after the handover was generated. Regenerate it before continuing."},
        {"another commit", [&] { repo.git({"commit", "-q", "--allow-empty", "-m", "other"}); }, "", " save ",
         "The source branch changed to a different commit after review. Regenerate the integration checkpoint."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        repo.git({"reset", "-q", "--mixed", expected.parent});
        std::filesystem::remove(repo.path() / "new.txt");
        if (c.arrange) c.arrange();
        std::string const tip = repo.git({"rev-parse", "HEAD"});
        auto r = commit(c.head.empty() ? expected.parent : c.head, c.message);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.expected);
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), tip);
    }
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

TEST_F(Checkpoint, UnstagedAndUntrackedFilesButNotStagedOrIgnoredOnes) {
    repo.write(".gitignore", "*.log\n");
    repo.write("staged.txt", "s\n");
    repo.git({"add", "staged.txt"});
    repo.write("new file.txt", "n\n");
    repo.write("skip.log", "l\n");
    auto files = handover::unstaged_or_untracked_files(repo.path());
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(*files, (std::vector<std::string>{".gitignore", "a.txt", "new file.txt"}));
}

}  // namespace
}  // namespace ravel::test
