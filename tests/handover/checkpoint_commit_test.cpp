#include <gtest/gtest.h>

#include "git/source_changes.h"
#include "handover/checkpoint_commit.h"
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
