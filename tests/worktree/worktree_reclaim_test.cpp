/*
 * Runs the reclaim functions against checkouts and session rows: listing classifies the managed
 * checkouts, preview answers for a single one, and reclaim removes what it can and reports one
 * item per request, in request order. Two tests interfere with the git runs inside a reclaim, one
 * by killing it while the checkout is staged, the other by writing into the moved copy. They then
 * compare three places that must agree: git's registry, the checkout's own path and the
 * .cleanup-staging folder.
 */
#include <gtest/gtest.h>

#include "support/git_interposer.h"
#include "support/temp_dir.h"
#include "worktree/worktree_reclaim.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using test::write_text;

struct ReclaimTest : test::StateFixture {};

TEST_F(ReclaimTest, ClassifiesListsAndReclaimsConfirmedCheckouts) {
    auto done = checkout("done");
    auto dirty = checkout("dirty");
    auto busy = checkout("busy");
    auto orphan = checkout("orphan");
    // This file makes done the largest checkout, which the ordering check and the 4096-byte lower
    // bound below rely on. Output under dist does not count as uncommitted work, so done stays
    // reclaimable, while the change to a.txt makes dirty a kept one.
    write_text(done / "dist" / "big.js", std::string(4096, 'x'));
    write_text(dirty / "a.txt", "unsaved");
    // Both rows match the same path and branch, so the order of insertion decides which is
    // reported. Neither "closed" nor "errored" keeps a checkout in use; "connected" does.
    add_session("old-owner", "closed", done.string(), "done");
    add_session("owner", "errored", done.string(), "done");
    add_session("runner", "connected", busy.string(), "busy");
    // This checkout is registered with the same repository, so only its location can keep it out
    // of the listing and the preview.
    git_in(project(), {"worktree", "add", "-q", "-b", "mine", (dir / "mine").string()});

    auto listed = list_reclaimable_worktrees_inner(*state, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 4u);  // neither the main checkout nor one outside the managed roots
    EXPECT_EQ(listed->front().worktree_path, done.string());  // the largest first
    // Returns a copy from the listing taken above, so find(done) still gives the earlier estimate
    // after the checkout has been removed. The path must be in the list, because the iterator is
    // dereferenced directly.
    auto find = [&](std::filesystem::path const& p) {
        return *std::find_if(listed->begin(), listed->end(), [&](auto const& w) { return w.worktree_path == p.string(); });
    };
    EXPECT_EQ(find(done).state, ReclaimState::Reclaimable);
    EXPECT_EQ(find(done).session_id, "owner");  // the newest matching row names the owner
    EXPECT_EQ(find(done).reason, std::nullopt);
    EXPECT_EQ(find(dirty).state, ReclaimState::KeptDirty);
    EXPECT_EQ(find(dirty).reason, "This checkout has uncommitted work \u2014 it is the only copy.");
    EXPECT_EQ(find(busy).state, ReclaimState::InUse);
    EXPECT_EQ(find(orphan).session_id, std::nullopt);
    auto json = json::write(find(busy));
    EXPECT_EQ(json["state"], "inUse");
    EXPECT_EQ(json["reason"], "A session is still using this checkout.");

    auto preview = preview_worktree_reclaim_inner(*state, project().string(), dirty.string());
    // The result has two layers: the outer one tells whether the preview ran, the inner one
    // whether the path is a checkout it can report on. For "mine" below, the call succeeds with an
    // empty inner value.
    ASSERT_TRUE(preview && *preview);
    EXPECT_EQ((*preview)->state, ReclaimState::KeptDirty);
    EXPECT_EQ(preview_worktree_reclaim_inner(*state, project().string(), (dir / "mine").string()).value(), std::nullopt);

    std::string p = project().string();
    // Requests are handled in order, and done is named twice. The first removes it, dirty is kept,
    // and the repeat finds nothing registered, which gives one removed and two kept.
    auto summary = reclaim_worktrees_inner(*state, {{p, done.string(), std::nullopt},
                                                    {p, dirty.string(), std::nullopt},
                                                    {p, done.string(), std::nullopt}});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->removed_count, 1u);
    EXPECT_EQ(summary->kept_count, 2u);
    // Kept items add 0 bytes, so the total equals the estimate for done alone.
    EXPECT_EQ(summary->reclaimed_bytes, find(done).estimated_bytes);
    EXPECT_GE(summary->reclaimed_bytes, 4096u);
    EXPECT_EQ(summary->items[1].reason, "This checkout has uncommitted work \u2014 it is the only copy.");
    EXPECT_EQ(summary->items[2].reason, "This checkout is no longer registered.");
    EXPECT_EQ(json::write(summary->items[2]).dump(),
              R"({"worktreePath":")" + done.string() +
                  R"(","removed":false,"reclaimedBytes":0,"reason":"This checkout is no longer registered."})");
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_TRUE(std::filesystem::exists(dirty / "a.txt"));

    // A requested branch that is not integrated keeps the checkout.
    std::string tree = git_in(project(), {"rev-parse", "HEAD^{tree}"});
    // Builds a commit with HEAD's own tree and HEAD as parent, then points side at it without
    // touching any checkout. The branch is one commit ahead with no difference in content, and
    // that alone is enough to keep the checkout.
    git_in(project(), {"update-ref", "refs/heads/side", git_in(project(), {"commit-tree", "-p", "HEAD", "-m", "x", tree})});
    auto kept = reclaim_worktrees_inner(*state, {{p, orphan.string(), "side"}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->items[0].reason, "This branch has commits that are not in durable history yet.");
    EXPECT_TRUE(std::filesystem::exists(orphan));
}

// An instance killed while its checkout stood staged (another instance on the
// same data folder, say): the next reclaim of that project settles it before
// it lists the project's checkouts again.
TEST_F(ReclaimTest, TheNextReclaimFinishesARemovalAKilledInstanceLeftStaged) {
    auto wt = checkout("done");
    // The kill comes after git has moved the checkout, so its own path is empty while the registry
    // points into .cleanup-staging. The checks that follow confirm this half-done state before the
    // second reclaim runs.
    reclaim_killed_at({"worktree move", "", "kill -9 \"$RAVEL_TEST_VICTIM\""}, wt, "done");
    // A failed ASSERT inside a helper returns only from that helper, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(std::filesystem::exists(wt));
    EXPECT_NE(git_in(project(), {"worktree", "list", "--porcelain"}).find(".cleanup-staging"), std::string::npos);

    std::string const p = project().string();
    auto summary = reclaim_worktrees_inner(*state, {{p, wt.string(), std::nullopt}});
    ASSERT_TRUE(summary) << summary.error();
    // The leftover removal is finished before this request is looked at, so the request finds no
    // registration and removes nothing itself.
    EXPECT_EQ(summary->items[0].reason, "This checkout is no longer registered.");
    EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}).find(".cleanup-staging"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
    git_in(project(), {"branch", "-D", "done"});
}

// The user's shell, still in the checkout while it is moved and proven,
// makes or changes files there after the proof: they are kept at the
// checkout's own path and named in the answer, and the checkout is removed.
TEST_F(ReclaimTest, WhatTheUserMakesInTheCheckoutDuringItsRemovalIsKept) {
    struct Case {
        char const* name;
        std::string action;  // shell, in the quarantined checkout
        // Paths relative to the checkout, expected both on disk and in the answer. The message
        // check uses only the first, so each case lists one.
        std::vector<std::string> kept;
    };
    Case const cases[] = {
        {"a file made", "echo late > late.txt", {"late.txt"}},
        {"a folder made with a file in it", "mkdir -p new/deep && echo x > new/deep/f.txt", {"new/deep/f.txt"}},
        {"an empty folder made", "mkdir empty", {"empty"}},
        {"build output written again", "echo again > dist/out.js", {"dist/out.js"}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own branch, k0 to k3, and with it a separate checkout and interposer
        // folder.
        std::string const branch = "k" + std::to_string(n++);
        auto const wt = checkout(branch);
        // In the first three cases this output must disappear with the checkout. In the fourth it
        // is rewritten after the clean check, so it has to be kept.
        write_text(wt / "dist" / "out.js", "built");
        // Right after the clean check made on the moved copy (the first one
        // is the preflight's, at the checkout's own path).
        std::string const shell = "case \"$PWD\" in */.cleanup-staging/*) " + c.action + " ;; esac";
        // The step is repeated so that it can follow more than one status run. The test on $PWD in
        // the shell text makes it do nothing for a run at the checkout's own path.
        std::vector<test::GitInterposer::Step> steps(4, {"status --porcelain=v1", "", shell});
        std::string const p = project().string();
        std::optional<std::expected<ReclaimSummary, std::string>> summary;
        {
            // The block ends the interposer's life before the checks below run git themselves;
            // summary is declared outside so that it outlives the block.
            test::GitInterposer user(dir / ("interposer-kept-" + branch), steps);
            summary = reclaim_worktrees_inner(*state, {{p, wt.string(), std::nullopt}});
        }
        ASSERT_TRUE(*summary) << summary->error();
        auto const& item = (*summary)->items.at(0);
        EXPECT_TRUE(item.removed);
        ASSERT_TRUE(item.reason);
        EXPECT_EQ(*item.reason, "Removed. What was made or changed in it while it was being removed was kept in " +
                                    wt.string() + ": " + c.kept.front() + ".");
        // Only what the user made stands there; git knows the checkout no more.
        std::vector<std::string> left;
        // Collects files and empty folders only, since a folder with content is already
        // represented by what it holds: new/deep/f.txt gives one entry, not three, while the
        // folder "empty" is listed itself.
        for (auto it = std::filesystem::recursive_directory_iterator(wt); it != std::filesystem::recursive_directory_iterator();
             ++it)
            if (!it->is_directory() || std::filesystem::is_empty(it->path()))
                left.push_back(it->path().lexically_relative(wt).string());
        EXPECT_EQ(left, c.kept);
        EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}).find(wt.string()), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(root / ".cleanup-staging"));
        git_in(project(), {"branch", "-D", branch});
    }
}

// Removed maps to no state, as nothing is left to classify; the other outcomes checked here carry
// the reason text as the second member of the pair.
TEST_F(ReclaimTest, OutcomeMapping) {
    EXPECT_EQ(state_for_outcome(WorktreeSweepOutcome::Removed), std::nullopt);
    EXPECT_EQ(state_for_outcome(WorktreeSweepOutcome::KeptDebris)->second,
              "This checkout cannot be verified safely, so it is kept.");
    EXPECT_EQ(state_for_outcome(WorktreeSweepOutcome::Skipped)->second,
              "This checkout is missing or outside managed storage.");
    EXPECT_EQ(reclaim_worktrees_inner(*state, {})->items.size(), 0u);
    // A project path that does not exist gives a reason on its own item instead of failing the
    // whole call.
    auto gone = reclaim_worktrees_inner(*state, {{(dir / "none").string(), "/x", std::nullopt}});
    EXPECT_EQ(gone->items[0].reason, "This checkout is no longer registered.");
}

}  // namespace
}  // namespace ravel::worktree
