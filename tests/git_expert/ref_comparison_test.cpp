#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/ref_comparison.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct RefComparisonTest : test::ExpertFixture {
    ExpertRefTarget branch(std::string const& name) {
        return {ExpertRefKind::LocalBranch, name, repo.git({"rev-parse", name})};
    }
};

TEST_F(RefComparisonTest, CountsCommitsAndFilesFromTheMergeBase) {
    diverge();
    std::string const fork = repo.git({"merge-base", "main", "side"});
    repo.git({"switch", "-q", "side"});
    repo.git({"mv", "a.txt", "renamed.txt"});
    repo.commit_all("rename");
    repo.git({"switch", "-q", "main"});
    repo.write("main-only.txt", "main\n");
    repo.commit_all("main only");

    auto cmp = compare_git_refs(path, branch("main"), branch("side"), 10);
    ASSERT_TRUE(cmp) << cmp.error().message;
    EXPECT_EQ(cmp->merge_base_oid, fork);
    EXPECT_EQ(cmp->ahead, 2u);
    EXPECT_EQ(cmp->behind, 2u);
    ASSERT_EQ(cmp->commits.size(), 2u);
    EXPECT_EQ(cmp->commits[0].subject, "side change");  // oldest first
    EXPECT_EQ(cmp->commits[1].subject, "rename");
    EXPECT_FALSE(cmp->commits_truncated);
    // Only the head side's changes since the fork: main-only.txt is not among them.
    EXPECT_EQ(cmp->files, (std::vector<ExpertFileSummary>{{"M", "c.txt", std::nullopt},
                                                          {"R100", "renamed.txt", "a.txt"}}));

    auto self = compare_git_refs(path, branch("main"), branch("main"), 10);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ahead, 0u);
    EXPECT_EQ(self->behind, 0u);
    EXPECT_TRUE(self->commits.empty());
    EXPECT_TRUE(self->files.empty());
    EXPECT_EQ(self->merge_base_oid, head());
}

TEST_F(RefComparisonTest, LongRangesAreCutButCountedInFull) {
    repo.git({"branch", "long"});
    std::string const tip = empty_commits("long", 250);
    struct Case {
        std::uint32_t max;
        std::size_t listed;
    };
    for (auto c : {Case{0, 1}, Case{200, 200}, Case{1000, 200}, Case{250, 200}}) {
        auto cmp = compare_git_refs(path, branch("main"), branch("long"), c.max);
        ASSERT_TRUE(cmp);
        EXPECT_EQ(cmp->ahead, 250u);
        EXPECT_EQ(cmp->commits.size(), c.listed) << c.max;
        EXPECT_TRUE(cmp->commits_truncated);
        EXPECT_EQ(cmp->commits.back().oid, tip);  // the window ends at head
    }
}

TEST_F(RefComparisonTest, UnrelatedHistoriesAndMovedReferences) {
    repo.git({"switch", "-q", "--orphan", "lonely"});
    repo.write("z.txt", "z\n");
    repo.commit_all("lonely root");
    repo.git({"switch", "-q", "main"});
    auto unrelated = error_of(compare_git_refs(path, branch("main"), branch("lonely"), 5));
    EXPECT_EQ(unrelated.message, "The selected refs do not share comparable history.");

    auto reviewed = branch("lonely");
    repo.git({"branch", "-f", "lonely", "main"});
    EXPECT_EQ(error_of(compare_git_refs(path, branch("main"), reviewed, 5)).kind, GitErrorKind::StalePreview);
}

}  // namespace
}  // namespace ravel::git_expert
