/*
 * Checks the rules that decide whether a session's checkout may be cleaned up, at three stages:
 * turning a persisted row into a target, looking for other owners of the same path, and asking git
 * whether the checkout is still redundant. The first two work on plain values built by row(), with
 * no database or repository. The last one uses real git worktrees, because its answer depends on
 * the state of the branch, the index and the directory at the time of the call.
 */
#include <gtest/gtest.h>

#include "disk_cleanup/cleanup_targets.h"
#include "worktree/worktree_fixture.h"

namespace ravel::disk_cleanup {
namespace {

// The defaults describe an isolated session with a branch, so a closed row with a path qualifies
// and a case needs to spell out just what it changes.
PersistedSession row(std::string id, std::string status, std::optional<std::string> worktree,
                     std::optional<std::string> branch = "b", std::string isolation = "worktree") {
    PersistedSession r;
    r.id = std::move(id);
    r.name = "name-" + r.id;
    r.project_path = "/p";
    r.status = std::move(status);
    r.isolation = std::move(isolation);
    r.worktree_path = std::move(worktree);
    r.branch = std::move(branch);
    return r;
}

TEST(CleanupTargets, OnlyClosedIsolatedNonTeamRowsWithCheckoutAndBranch) {
    // Closed, isolated, with path and branch: the team role is the one thing that disqualifies it.
    PersistedSession team = row("t", "closed", "/w");
    team.team_role = "worker";
    struct Case {
        char const* name;
        PersistedSession r;
        bool target;
    } const cases[] = {
        {"closed", row("s", "closed", "/w"), true},
        {"other letter case", row("s", "Closed", "/w"), false},
        {"white space around the status", row("s", " closed", "/w"), false},
        {"shared isolation", row("s", "closed", "/w", "b", "shared"), false},
        {"a Team member", team, false},
        {"no branch", row("s", "closed", "/w", std::nullopt), false},
        {"a blank branch", row("s", "closed", "/w", " "), false},
        {"a blank worktree path", row("s", "closed", "  "), false},
    };
    // Status is compared exactly, so "Closed" and " closed" are refused, whereas a path or branch
    // of white space counts as missing.
    for (auto const& c : cases) EXPECT_EQ(target_from_session(c.r).has_value(), c.target) << c.name;
    // Path and branch are stored trimmed, so that later comparisons with other rows and with git
    // see the plain values.
    auto padded = target_from_session(row("s", "closed", "  /w/x  ", " b1 "));
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->worktree_path, "/w/x");
    EXPECT_EQ(padded->branch, "b1");
    EXPECT_EQ(padded->name, "name-s");
}

TEST(CleanupTargets, OtherOwnersOfTheSameCheckout) {
    CleanupTarget target{"s", "n", "/p", "/w/x", "b"};
    // The target's own row is in the list and must not count as another owner.
    std::vector<PersistedSession> rows{row("s", "closed", "/w/x")};
    EXPECT_FALSE(has_other_durable_owner(rows, target));
    rows.push_back(row("other", "closed", "/w/x"));
    EXPECT_TRUE(has_other_durable_owner(rows, target));  // a closed twin keeps it too
    // Durable and live ownership differ: the closed twin still has a claim on the path but is not
    // using it.
    EXPECT_FALSE(has_other_live_owner(rows, {}, target));

    struct Case {
        char const* name;
        std::string status;
        // "errored" is not live here, although such a row would still be a durable owner.
        bool live;
    } const row_cases[] = {{"connected", "connected", true}, {"errored", "errored", false}, {"closed", "closed", false}};
    for (auto const& c : row_cases)
        EXPECT_EQ(has_other_live_owner({row("s", "closed", "/w/x"), row("o", c.status, "/w/x")}, {}, target), c.live)
            << c.name;

    // No rows are passed, so the answer comes from the in-memory sessions alone.
    LiveSessionMap live{{"o", LiveSessionEntry{SessionStatus::Idle, "/w/x"}}};
    EXPECT_TRUE(has_other_live_owner({}, live, target));
    live["o"].status = SessionStatus::Closed;
    EXPECT_FALSE(has_other_live_owner({}, live, target));
    // An idle session with the target's own id does not block its own cleanup.
    LiveSessionMap self{{"s", LiveSessionEntry{SessionStatus::Idle, "/w/x"}}};
    EXPECT_FALSE(has_other_live_owner({}, self, target));
}

struct RedundancyTest : test::WorktreeFixture {
    CleanupTarget target_for(std::filesystem::path const& wt, std::string const& branch) {
        return CleanupTarget{"s", "n", project().string(), wt.string(), branch};
    }
};

TEST_F(RedundancyTest, ACheckoutMustStillBeIntegratedCleanAndOnItsBranch) {
    auto clean = checkout("clean");
    // The baseline: a fresh checkout passes, so the refusals below come from the change made to
    // each one.
    EXPECT_TRUE(candidate_is_still_redundant(target_for(clean, "clean")));

    auto dirty = checkout("dirty");
    test::write_text(dirty / "new.txt", "work\n");
    auto unmerged = checkout("unmerged");
    test::write_text(unmerged / "c.txt", "c\n");
    git_in(unmerged, {"add", "-A"});
    // The commit leaves the directory clean but puts the branch ahead, which separates this case
    // from uncommitted work.
    git_in(unmerged, {"commit", "-q", "-m", "c"});
    auto switched = checkout("switched");
    // The new branch starts at the same commit, so nothing differs but the branch name.
    git_in(switched, {"switch", "-q", "-c", "elsewhere"});
    auto vanished = checkout("vanished");
    // Deletes the ref directly because git branch refuses to delete a branch that a worktree has
    // checked out.
    git_in(project(), {"update-ref", "-d", "refs/heads/vanished"});
    std::filesystem::create_directories(dir / "outside");
    // Git knows this worktree as a linked one, so the refusal rests on its location.
    git_in(project(), {"worktree", "add", "-q", "-b", "mine", (dir / "outside" / "mine").string()});

    struct Case {
        char const* name;
        CleanupTarget target;
        std::string reason;
    } const cases[] = {
        {"uncommitted work", target_for(dirty, "dirty"), "The checkout now has uncommitted work"},
        {"commits not integrated", target_for(unmerged, "unmerged"), "The branch now has commits that are not integrated"},
        {"switched branch", target_for(switched, "switched"), "The checkout branch changed after the cleanup preview"},
        {"deleted branch", target_for(vanished, "vanished"), "The recorded branch no longer resolves"},
        {"outside managed storage", target_for(dir / "outside" / "mine", "mine"),
         "The checkout is not a Ravelthorn-managed linked worktree"},
    };
    // The exact reason is compared, so a target refused by a different check than the intended one
    // fails the test.
    for (auto const& c : cases) {
        auto r = candidate_is_still_redundant(c.target);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.reason) << c.name;
    }
    // A subfolder is not the registered root.
    std::filesystem::create_directories(clean / "sub");
    // Git commands work from a subfolder too, so accepting one would take a part of the checkout
    // for the whole.
    EXPECT_FALSE(candidate_is_still_redundant(target_for(clean / "sub", "clean")));
}

}  // namespace
}  // namespace ravel::disk_cleanup
