/*
 * Checks when a supervised integration receipt blocks other writes to a repository, a checkout or
 * a session. The tests make checkouts with the fixture, store receipts against them, set the
 * switch and then ask the guards by path or by session id. A guard's result is true when the write
 * may go on and otherwise carries the refusal as its error, which callers such as the checkpoint
 * revert pass on in their own form. The test that writes the settings file by hand drops the
 * cached switch after each write, so that the guards read the new text.
 */
#include <gtest/gtest.h>

#include "settings/worktree_roots.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "worktree/checkpoint_revert.h"
#include "worktree/integration_guard.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using IntegrationGuardTest = test::StateFixture;

TEST_F(IntegrationGuardTest, ActiveReceiptsOwnTheirRepositoryWhileTheSwitchIsOn) {
    auto owned = checkout("owned");
    auto sibling = checkout("sibling");
    add_receipt(owned, "run-1", "sess-1", R"({"integrationVerified": false})");
    // The receipt is already stored here, so these two passes show that a receipt binds nobody
    // while the switch is off.
    switch_supervised(false);
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, project().string()));
    EXPECT_TRUE(reject_unsupervised_session_mutation(*db, "sess-1"));

    switch_supervised(true);
    std::string const refusal =
        "Supervised Git integration run-1 owns this repository/worktree. Continue or safely cancel its persistent "
        "receipt before running another repository write.";
    // The receipt names only `owned`, yet an unverified one claims the whole repository: its main
    // checkout, a file in it and the sibling checkout. The test never creates `sub/new.txt`, so a
    // path that is still to be written has to be matched as well.
    for (auto const& path : {project(), project() / "a.txt", owned / "sub" / "new.txt", sibling})
        EXPECT_EQ(reject_unsupervised_git_mutation(*db, path.string()).error(), refusal) << path;
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, (dir / "data").string()));
    // This path begins with the same characters as the project's but is another folder, so a bare
    // string prefix must not count as ownership.
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, project().string() + "-sibling"));
    EXPECT_EQ(reject_unsupervised_session_mutation(*db, "sess-1").error(),
              "Supervised Git integration run-1 owns this session. Continue or safely cancel its persistent receipt "
              "before changing the session.");
    // Session ids are compared with their case: only the exact id "sess-1" is owned.
    EXPECT_TRUE(reject_unsupervised_session_mutation(*db, "SESS-1"));

    // The repository mutation guard takes the lifecycle lock, then asks.
    EXPECT_EQ(acquire_unsupervised_repository_mutation_guard(*state, {" ", owned.string()}).error(), refusal);
    // Blank paths name no repository, so a list of nothing else is let through, while above the
    // blank one was passed over and the real path refused.
    auto allowed = acquire_unsupervised_repository_mutation_guard(*state, {"", "  "});
    ASSERT_TRUE(allowed);
    // `allowed` is still in scope and holds the lifecycle lock, so a second attempt to take it
    // fails.
    EXPECT_FALSE(state->worktree_lifecycle_lock->try_lock());
}

// A settings file that cannot be read leaves the switch unknown: the guards
// refuse every write rather than let it through, and a missing file is off.
TEST_F(IntegrationGuardTest, AnUnreadableSwitchRefusesAndAMissingFileIsOff) {
    // The receipt is for `owned`, but the path asked about below lies outside the repository, so
    // the refusals can only come from the unreadable switch.
    add_receipt(checkout("owned"), "run-1", "sess-1", R"({"integrationVerified": true})");
    auto const elsewhere = (dir / "data").string();
    // The first text is JSON cut off in the middle of `true`; the second parses but holds a string
    // where a boolean belongs. Both count as unreadable, not as off.
    for (std::string const text : {"{\"supervisedGitIntegration\": tru", "{\"supervisedGitIntegration\": \"yes\"}"}) {
        test::write_text(dir / "data" / "settings.json", text);
        reset_supervised_git_cache();
        EXPECT_FALSE(read_supervised_git_integration_switch()) << text;
        auto refused = reject_unsupervised_git_mutation(*db, elsewhere);
        ASSERT_FALSE(refused) << text;
        EXPECT_TRUE(refused.error().starts_with("Couldn't inspect supervised integration ownership: could not read the "
                                                "supervised Git integration switch: "))
            << refused.error();
        EXPECT_FALSE(reject_unsupervised_session_mutation(*db, "other"));
    }
    // Not cached: once the file reads again, so do the guards.
    std::filesystem::remove(dir / "data" / "settings.json");
    // Comparing with `false` holds only when a value was read: a failed read would be unequal to
    // it, so this tells off from unknown.
    EXPECT_EQ(read_supervised_git_integration_switch(), false);
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, elsewhere));
    EXPECT_TRUE(reject_unsupervised_session_mutation(*db, "sess-1"));
}

TEST_F(IntegrationGuardTest, VerifiedAndUndecodableReceipts) {
    auto owned = checkout("owned");
    auto sibling = checkout("sibling");
    switch_supervised(true);
    add_receipt(owned, "run-v", "sess-v", R"({"integrationVerified": true})");
    // Once verified, the receipt claims its own checkout only: the project and the sibling are
    // free again, and `owned` is still refused.
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, project().string()));
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, sibling.string()));
    EXPECT_FALSE(reject_unsupervised_git_mutation(*db, owned.string()));

    // An empty object lacks the verified flag. Such a receipt still refuses writes, and the search
    // for "run-u" shows that it, and not run-v, is what answers.
    add_receipt(sibling, "run-u", "sess-u", "{}", "2024-01-02T00:00:00Z");
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, sibling.string()).error().find("run-u") != std::string::npos);
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, project().string()).error().find("run-u") != std::string::npos);
    auto other = checkout("other");
    EXPECT_TRUE(reject_unsupervised_git_mutation(*db, other.string()));  // undecodable: no repository identity test
}

TEST_F(IntegrationGuardTest, CheckpointRevertIsRefusedWhileAReceiptOwnsTheCheckout) {
    auto wt = checkout("s1");
    add_session("s1", "closed", wt.string(), "s1");
    add_receipt(wt, "run-1", "sess-1", R"({"integrationVerified": false})");
    switch_supervised(true);
    std::string head = git_in(wt, {"rev-parse", "HEAD"});
    // Both commits given are the checkout's present HEAD. The caller gets a short message, and the
    // guard's full sentence, naming the run, travels in `raw`.
    auto refused = revert_worktree_checkpoint_for_state(
        *state, CheckpointRevertRequest{"s1", project().string(), wt.string(), "s1", head, head});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, git::GitErrorKind::BranchMismatch);
    EXPECT_EQ(refused.error().message, "A supervised integration owns this workspace. The checkpoint was not reverted.");
    EXPECT_TRUE(refused.error().raw.starts_with("Supervised Git integration run-1 owns"));
}

}  // namespace
}  // namespace ravel::worktree
