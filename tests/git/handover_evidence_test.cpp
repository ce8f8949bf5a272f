/*
 * Checks what get_merge_handover_git_evidence reports about a source worktree and its base branch,
 * and what get_merge_commit_range lists between two branches. The tests share a fixture with one
 * base commit and three commits on feature, which is left checked out. On bad input the first
 * function returns an error with an exact text, the second a successful empty list. They take the
 * two branches in opposite order.
 */
#include <gtest/gtest.h>

#include "git/handover_evidence.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

// The order of members matters: repo's path is built from dir, so dir must be initialised first.
struct HandoverTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "r"};
    std::string base_tip;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        base_tip = repo.commit_all("base");
        repo.git({"checkout", "-q", "-b", "feature"});
        for (int i = 0; i < 3; ++i) {
            repo.write("f.txt", std::to_string(i));
            // The middle commit (i == 1) has an empty message. Listed newest first, it is
            // commits[1], and it must not be dropped or merged with a neighbour.
            repo.commit_all(i == 1 ? "" : "feature " + std::to_string(i));
        }
    }
};

TEST_F(HandoverTest, PinsBothEndsAndListsTheRange) {
    auto ev = get_merge_handover_git_evidence(repo.path(), "feature", "main", 3);
    ASSERT_TRUE(ev) << ev.error();
    EXPECT_EQ(ev->source_head_sha, repo.git({"rev-parse", "HEAD"}));
    EXPECT_EQ(ev->base_head_sha, base_tip);
    ASSERT_EQ(ev->commits.size(), 3u);
    EXPECT_FALSE(ev->commits_truncated);
    EXPECT_EQ(ev->commits[0].hash, ev->source_head_sha);
    EXPECT_EQ(ev->commits[1].message, "");
    // With three commits in the range, a limit of 3 is complete while 2 sets commits_truncated. A
    // limit of 0 still yields one commit.
    auto cut = get_merge_handover_git_evidence(repo.path(), "feature", "main", 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->commits.size(), 2u);
    EXPECT_TRUE(cut->commits_truncated);
    auto one = get_merge_handover_git_evidence(repo.path(), "feature", "main", 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->commits.size(), 1u);
    auto same = get_merge_handover_git_evidence(repo.path(), "feature", "feature", 5);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->commits.empty());
    EXPECT_FALSE(same->commits_truncated);
}

TEST_F(HandoverTest, RefusalsInOrder) {
    repo.git({"tag", "only-a-tag"});
    GitRepo unborn(dir / "unborn");
    std::filesystem::create_directories(dir / "plain");
    // The unborn case pins the order of checks: its main has no commit either, yet the HEAD error
    // wins over the base one. The tag resolves as a revision but is no branch, and "-h" must be
    // taken as a name, not an option.
    struct Case {
        std::filesystem::path where;
        std::string expected_branch, base;
        std::string error;
    } const cases[] = {
        {dir / "plain", "feature", "main", "The source worktree is no longer a Git repository"},
        {dir / "gone", "feature", "main", "The source worktree is no longer a Git repository"},
        {repo.path(), "other", "main", R"(The source worktree moved from "other" to "feature")"},
        {repo.path(), "feature", "only-a-tag", R"(The base branch "only-a-tag" cannot be resolved)"},
        {repo.path(), "feature", "-h", R"(The base branch "-h" cannot be resolved)"},
        {unborn.path(), "main", "main", "The source HEAD cannot be resolved"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto ev = get_merge_handover_git_evidence(c.where, c.expected_branch, c.base, 10);
        ASSERT_FALSE(ev);
        EXPECT_EQ(ev.error(), c.error);
    }
    // Detaching comes last because the cases above need feature checked out.
    repo.git({"checkout", "-q", "--detach"});
    auto detached = get_merge_handover_git_evidence(repo.path(), "feature", "main", 10);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), "The source worktree is detached from its session branch");
}

TEST_F(HandoverTest, CommitRangeIsEmptyWhereGitSaysABranchOrTheRepositoryIsNotThere) {
    auto range = get_merge_commit_range(repo.path(), "main", "feature", 10).value();
    ASSERT_EQ(range.size(), 3u);
    // Hashes are abbreviated here, unlike the full ones in the evidence.
    EXPECT_EQ(range[0].hash, repo.git({"rev-parse", "--short", "HEAD"}));
    EXPECT_EQ(get_merge_commit_range(repo.path(), "main", "feature", 0).value().size(), 1u);
    EXPECT_TRUE(get_merge_commit_range(repo.path(), "main", "missing", 10).value().empty());
    EXPECT_TRUE(get_merge_commit_range(repo.path(), "missing", "feature", 10).value().empty());
    EXPECT_TRUE(get_merge_commit_range(dir / "gone", "main", "feature", 10).value().empty());
    std::filesystem::create_directories(dir / "plain");
    EXPECT_TRUE(get_merge_commit_range(dir / "plain", "main", "feature", 10).value().empty());
}

}  // namespace
}  // namespace ravel::git
