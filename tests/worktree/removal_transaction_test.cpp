#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "worktree/removal_transaction.h"
#include "worktree/worktree_sweep.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using test::LogCapture;
using test::write_text;
using Outcome = WorktreeSweepOutcome;

struct RemovalTransactionTest : test::WorktreeFixture {
    void commit_in(std::filesystem::path const& wt, std::string const& file) {
        write_text(wt / file, file);
        git_in(wt, {"add", file});
        git_in(wt, {"commit", "-q", "-m", file});
    }
    bool registered(std::filesystem::path const& wt) {
        return git_in(project(), {"worktree", "list", "--porcelain"}).find(wt.string()) != std::string::npos;
    }
};

TEST_F(RemovalTransactionTest, UserConfirmedReclaimRemovesOnlyARedundantCheckout) {
    std::filesystem::create_directories(project() / "node_modules" / "dep");
    repo->write("package.json", "{}\n");
    repo->write("package-lock.json", "{}\n");
    repo->commit_all("deps");
    auto clean = checkout("clean");
    auto dirty = checkout("dirty");
    auto ahead = checkout("ahead");
    write_text(clean / "dist" / "out.js", "regenerable");
    write_text(dirty / "a.txt", "uncommitted");
    commit_in(ahead, "new.txt");

    struct Case {
        std::filesystem::path path;
        Outcome preflight;
    } const cases[] = {{clean, Outcome::Removed}, {dirty, Outcome::KeptDirty}, {ahead, Outcome::KeptUnmerged},
                       {root / "missing", Outcome::Skipped}, {project(), Outcome::Skipped}};
    for (auto const& c : cases)
        EXPECT_EQ(preflight_redundant_worktree_with_authority(project(), c.path, std::nullopt,
                                                              CleanupAuthority::UserConfirmed),
                  c.preflight)
            << c.path;

    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), dirty, "dirty"), Outcome::KeptDirty);
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), ahead, "ahead"), Outcome::KeptUnmerged);
    EXPECT_EQ(reclaim_worktree_with_user_consent(project(), clean, "clean"), Outcome::Removed);
    EXPECT_FALSE(std::filesystem::exists(clean));
    EXPECT_FALSE(registered(clean));
    EXPECT_TRUE(std::filesystem::exists(project() / "node_modules" / "dep"));  // the shared target stays
    EXPECT_TRUE(std::filesystem::exists(dirty / "a.txt"));
    EXPECT_TRUE(registered(ahead));
    // Nothing is left in the staging area; the repository folder still holds the others.
    EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
}

TEST_F(RemovalTransactionTest, AutomaticAuthorityNeverRemoves) {
    auto wt = checkout("s1");
    LogCapture log;
    EXPECT_EQ(sweep_worktree(project(), wt), Outcome::KeptDebris);
    EXPECT_EQ(sweep_worktree_with_lifecycle_held(project(), wt), Outcome::KeptDebris);
    EXPECT_EQ(sweep_worktree_if_redundant_with_lifecycle_held(project(), wt, "s1"), Outcome::KeptDebris);
    EXPECT_EQ(preflight_redundant_worktree_with_authority(project(), wt, std::nullopt, CleanupAuthority::Automatic),
              Outcome::KeptDebris);
    EXPECT_TRUE(log.contains("kept fail-closed (Automatic)"));
    EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
    EXPECT_EQ(sweep_worktree(project(), root / "gone"), Outcome::Skipped);
    // The sweep preview: a clean checkout may go, leftovers only when empty.
    EXPECT_EQ(preflight_worktree_sweep(project(), wt), Outcome::Removed);
    std::filesystem::create_directories(root / "left" / "a" / "b");
    EXPECT_EQ(preflight_worktree_sweep(project(), root / "left"), Outcome::Removed);
    write_text(root / "left" / "a" / "f", "x");
    EXPECT_EQ(preflight_worktree_sweep(project(), root / "left"), Outcome::KeptDebris);
}

TEST_F(RemovalTransactionTest, RefusalsBeforeTheMoveChangeNothing) {
    auto wt = checkout("s1");
    std::filesystem::create_directories(root / "alias");
    std::filesystem::create_symlink(wt, root / "alias" / "link");
    std::filesystem::create_directories(root / "plain");
    git_in(project(), {"worktree", "add", "-q", "-b", "mine", (dir / "mine").string()});
    for (auto const& path : {project(), dir / "mine", root / "plain", root / "alias" / "link"})
        EXPECT_EQ(remove_registered_worktree_atomically(project(), path, std::nullopt, CleanupAuthority::UserConfirmed),
                  Outcome::KeptDebris)
            << path;
    EXPECT_TRUE(std::filesystem::exists(wt / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "mine" / "a.txt"));
    EXPECT_EQ(cleanup_directory_identity(root / "alias" / "link").error(),
              "Cleanup root is not a regular directory: " + (root / "alias" / "link").string());
}

TEST_F(RemovalTransactionTest, AFailedProofMovesTheCheckoutBack) {
    auto wt = checkout("s1");
    std::string head = git_in(wt, {"rev-parse", "HEAD"});
    std::filesystem::create_symlink("/", wt / "escape");
    LogCapture log;
    // Straight to the transaction: the proof on the moved copy refuses.
    EXPECT_EQ(remove_registered_worktree_atomically(project(), wt, std::nullopt, CleanupAuthority::UserConfirmed),
              Outcome::KeptDebris);
    EXPECT_TRUE(std::filesystem::is_symlink(wt / "escape"));
    EXPECT_TRUE(registered(wt));
    EXPECT_EQ(git_in(wt, {"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
    EXPECT_FALSE(log.contains("could not be restored")) << log.text();

    // Work made after the preview is found on the moved copy too.
    std::filesystem::remove(wt / "escape");
    write_text(wt / "late.txt", "late work");
    EXPECT_EQ(remove_registered_worktree_atomically(project(), wt, std::nullopt, CleanupAuthority::UserConfirmed),
              Outcome::KeptDirty);
    EXPECT_EQ(test::read_text(wt / "late.txt"), "late work");

    // A revalidation against a registration that changed since it was read.
    auto before = registered_linked_worktree(project(), wt);
    ASSERT_TRUE(before);
    before->head_sha = std::string(40, '0');
    EXPECT_EQ(registered_cleanup_revalidation(project(), wt, *before, std::nullopt, CleanupAuthority::UserConfirmed)
                  .error(),
              Outcome::KeptDebris);
}

TEST_F(RemovalTransactionTest, TreeDeletionNeverFollowsLinks) {
    std::filesystem::create_directories(dir / "outside");
    write_text(dir / "outside" / "keep.txt", "keep");
    std::filesystem::create_directories(dir / "victim" / "sub");
    write_text(dir / "victim" / "sub" / "f", "x");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "victim" / "sub" / "link");
    auto identity = cleanup_directory_identity(dir / "victim");
    ASSERT_TRUE(identity);
    EXPECT_TRUE(remove_directory_tree(dir / "victim", *identity));
    EXPECT_FALSE(std::filesystem::exists(dir / "victim"));
    EXPECT_EQ(test::read_text(dir / "outside" / "keep.txt"), "keep");
    // A directory with another identity than the one proven is not deleted.
    std::filesystem::create_directories(dir / "victim" / "inside");
    EXPECT_FALSE(remove_directory_tree(dir / "victim", cleanup_directory_identity(dir / "outside").value()));
    EXPECT_TRUE(std::filesystem::exists(dir / "victim" / "inside"));
}

}  // namespace
}  // namespace ravel::worktree
