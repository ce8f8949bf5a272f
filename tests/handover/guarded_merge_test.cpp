#include <gtest/gtest.h>

#include "core/fs.h"
#include "handover/guarded_merge.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::merge_handover_guarded_inner;

// A base checkout on main and a feature branch that adds one file.
struct GuardedMergeTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string base;
    std::string source;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.git({"branch", "feature"});
        repo.git({"worktree", "add", "-q", (dir / "source").string(), "feature"});
        GitRepo worktree{dir / "source", false};
        worktree.write("b.txt", "source\n");
        worktree.commit_all("source");
        source = worktree.git({"rev-parse", "HEAD"});
        repo.write("a.txt", "base\n");
        repo.commit_all("base");
        base = repo.git({"rev-parse", "HEAD"});
    }
    std::string upper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
};

TEST_F(GuardedMergeTest, MergesAndSynchronisesTheBaseCheckout) {
    auto merged = merge_handover_guarded_inner(repo.path(), " feature ", upper(source), "main", " " + base + " ");
    ASSERT_TRUE(merged) << merged.error().message << " / " << merged.error().raw;
    EXPECT_EQ(merged->branch, "main");
    EXPECT_EQ(merged->source_tip, source);
    EXPECT_EQ(merged->previous_base_head, base);
    EXPECT_EQ(repo.git({"rev-parse", "main"}), merged->post_merge_head);
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n", "1", "main"}), merged->post_merge_head + " " + base + " " + source);
    EXPECT_EQ(read_text(repo.path() / "b.txt"), "source\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(std::filesystem::exists(repo.path() / ".git" / "HEAD.lock"));
}

// A base checkout whose HEAD reaches main through a branch kept as an alias
// of it: the merge moves HEAD as git moves it there, with an entry in the
// reflog of HEAD, of the alias and of main, so HEAD@{1} is the base again.
TEST_F(GuardedMergeTest, AMergeThroughAnAliasOfTheBaseIsInEveryReflogOnTheWay) {
    repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    repo.git({"symbolic-ref", "HEAD", "refs/heads/alias"});
    auto merged = merge_handover_guarded_inner(repo.path(), "feature", source, "main", base);
    ASSERT_TRUE(merged) << merged.error().message << " / " << merged.error().raw;
    EXPECT_EQ(repo.git({"symbolic-ref", "--no-recurse", "HEAD"}), "refs/heads/alias");
    EXPECT_EQ(repo.git({"symbolic-ref", "--no-recurse", "refs/heads/alias"}), "refs/heads/main");
    for (auto const* ref : {"HEAD", "refs/heads/alias", "refs/heads/main"}) {
        EXPECT_EQ(repo.git({"rev-parse", std::string(ref) + "@{0}"}), merged->post_merge_head) << ref;
        EXPECT_EQ(repo.git({"rev-parse", std::string(ref) + "@{1}"}), base) << ref;
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(GuardedMergeTest, RefusesBeforeAnyWrite) {
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::string source_branch;
        std::string tip;
        std::string expected_head;
        std::string message;
    };
    std::vector<Case> cases = {
        {"blank branch", [] {}, "  ", source, base, "Both the source and destination branch names are required."},
        {"abbreviated tip", [] {}, "feature", source.substr(0, 12), base, "The source tip is not a complete Git commit ID."},
        {"base moved", [] {}, "feature", source, source, "The base branch changed before the guarded merge. The source "
                                                          "worktree and branch were kept."},
        {"untracked file", [&] { repo.write("new.txt", "n\n"); }, "feature", source, base,
         "The base checkout changed before the guarded merge. Save or discard those changes first."},
        {"foreign HEAD.lock", [&] { repo.write(".git/HEAD.lock", "ref: refs/heads/main\n"); }, "feature", source, base,
         "Another Git operation is changing this checkout. Try again after it finishes."},
    };
    for (auto const& c : cases) {
        c.prepare();
        auto r = merge_handover_guarded_inner(repo.path(), c.source_branch, c.tip, "main", c.expected_head);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(repo.git({"rev-parse", "main"}), base) << c.name;
        std::filesystem::remove(repo.path() / "new.txt");
        std::filesystem::remove(repo.path() / ".git" / "HEAD.lock");
    }
}

TEST_F(GuardedMergeTest, OverlapIsAConflictAndNothingMoves) {
    GitRepo worktree{dir / "source", false};
    worktree.write("a.txt", "source edit\n");
    worktree.commit_all("overlap");
    auto tip = worktree.git({"rev-parse", "HEAD"});
    auto r = merge_handover_guarded_inner(repo.path(), "feature", tip, "main", base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Some changes overlap. The base checkout was not changed; the source worktree and branch were kept.");
    EXPECT_EQ(r.error().files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(repo.git({"rev-parse", "main"}), base);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace ravel::test
