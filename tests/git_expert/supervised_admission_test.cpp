/*
 * Runs one stash creation twice against a repository that has a supervised integration receipt,
 * first with supervision switched on and then off. The first call must be refused and leave the
 * stash list empty, the second must succeed.
 */
#include <gtest/gtest.h>

#include "git_expert/stashes.h"
#include "git_expert/supervised_admission.h"
#include "settings/worktree_roots.h"
#include "storage/sqlite.h"
#include "worktree/worktree_fixture.h"

namespace ravel::git_expert {
namespace {

// Panel writes are refused while an active supervised integration receipt
// owns the repository, and only then.
using SupervisedPanelTest = test::StateFixture;

TEST_F(SupervisedPanelTest, AnOwnedRepositoryRefusesPanelWrites) {
    add_receipt(checkout("owned"));
    repo->write("a.txt", "changed\n");
    auto proof = git_changes::get_git_changes(project()).value().proof;

    switch_supervised(true);
    // The proof read before the switch serves both calls, so the later success relies on this
    // refused attempt having left the checkout as it was.
    auto refused = create_git_stash(project(), "", false, proof, supervised_admission(*state));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GitErrorKind::BranchMismatch);
    EXPECT_EQ(refused.error().message, "A supervised integration owns this repository. Nothing was changed.");
    EXPECT_TRUE(refused.error().raw.starts_with("Supervised Git integration run-1 owns")) << refused.error().raw;
    EXPECT_TRUE(list_git_stashes(project()).value().empty());  // reads stay open

    switch_supervised(false);
    auto saved = create_git_stash(project(), "", false, proof, supervised_admission(*state));
    ASSERT_TRUE(saved) << saved.error().message;
}

}  // namespace
}  // namespace ravel::git_expert
