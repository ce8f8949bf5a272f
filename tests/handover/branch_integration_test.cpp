/*
 * Runs the guarded deletion of a merged branch against a real temporary repository and checks both
 * its answer and whether the branch ref survives. The fixture builds the history once per test,
 * and the table's cases then share that repository in order, so the loop undoes what the previous
 * case did before preparing the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "handover/branch_integration.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using handover::delete_integrated_branch_guarded_inner;

// main with a merged feature branch and an unmerged side branch.
struct BranchCleanupTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::string feature;
    std::string side;

    void SetUp() override {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        repo.git({"switch", "-q", "-c", "feature"});
        repo.write("b.txt", "b\n");
        feature = repo.commit_all("feature");
        // Starts from feature, so side is one commit ahead of it and that commit never reaches
        // main.
        repo.git({"switch", "-q", "-c", "side"});
        repo.write("c.txt", "c\n");
        side = repo.commit_all("side");
        repo.git({"switch", "-q", "main"});
        // Main has not moved since the fork, so without --no-ff this would fast-forward and leave
        // main at feature's own commit.
        repo.git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
    }
    std::string cleanup(std::string const& branch, std::string const& tip, std::string const& base = "main") {
        auto r = delete_integrated_branch_guarded_inner(repo.path(), branch, tip, base);
        // Only the first file is shown, in brackets; the linked worktree case expects its path
        // there.
        if (!r) return r.error().message + (r.error().files.empty() ? "" : " [" + r.error().files.front() + "]");
        return r->source_branch_exists ? "kept" : "deleted";
    }
    bool exists(std::string const& branch) {
        // The full ref name keeps a tag or commit of the same name from counting as the branch.
        return repo.try_git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).code == 0;
    }
};

TEST_F(BranchCleanupTest, DeletesOnlyTheExactIntegratedTipNoCheckoutHolds) {
    std::string const worktree = (dir / "wt").string();
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::string branch;
        std::string base;
        std::function<std::string()> tip;
        std::string expected;
        bool kept;
    };
    std::vector<Case> const cases = {
        {"same names", nullptr, "main", " main ", [&] { return feature; },
         "The feature branch and base branch must be different.", true},
        {"not integrated", nullptr, "side", "main", [&] { return side; },
         "The exact feature commit is not part of the live base branch. The branch was kept.", true},
        {"moved after review", [&] { repo.git({"branch", "-f", "feature", side}); }, "feature", "main",
         [&] { return feature; }, "The source branch changed after its integration was reviewed.", true},
        {"checked out in a linked worktree", [&] { repo.git({"worktree", "add", "-q", worktree, "feature"}); },
         "feature", "main", [&] { return feature; },
         "The feature branch is checked out in a workspace. It was kept. [" + worktree + "]", true},
        {"integrated", nullptr, "feature", "main", [&] { return feature; }, "deleted", false},
        {"already gone", [&] { repo.git({"branch", "-D", "feature"}); }, "feature", "main", [&] { return feature; },
         "deleted", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the reset below: git refuses to force a branch that a linked worktree
        // has checked out.
        if (std::filesystem::exists(worktree)) repo.git({"worktree", "remove", "--force", worktree});
        // Puts a moved feature back at its merged commit, or creates it again after a case deleted
        // it.
        repo.git({"branch", "-f", "feature", feature});
        if (c.prepare) c.prepare();
        EXPECT_EQ(cleanup(c.branch, c.tip(), c.base), c.expected);
        EXPECT_EQ(exists(c.branch), c.kept);
    }
}

}  // namespace
}  // namespace ravel::test
