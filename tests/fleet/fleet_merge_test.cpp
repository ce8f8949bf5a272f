/*
 * These tests drive fleet merges against real git checkouts and read the refs, parents, files and
 * registrations back afterwards. Each test starts from an integration workspace at main's head;
 * workers commit in their own checkouts, a merge brings one worker's attested commit into the
 * integration branch, and an apply fast-forwards main to the result. Every step names the head it
 * expects, so a later merge must pass the previous merge's new head. Interposed git runs place a
 * rival writer, a failure or a kill at a chosen command, and the recovery tests then run the
 * interrupted-write recovery as a next start would.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/text.h"
#include "fleet/fleet_fast_forward.h"
#include "fleet/fleet_fixture.h"
#include "fleet/fleet_merge.h"
#include "json/record.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"
#include "support/killed_write.h"

namespace ravel::fleet {
namespace {

namespace fs = std::filesystem;

// An integration workspace at main's head and two worker checkouts with one
// commit each.
struct FleetMergeTest : test::FleetFixture {
    // Main's head before any test work. It is the integration head the first merge attests and the
    // destination head an apply attests, because merges leave main where it is.
    std::string base;
    // Holds empty strings if the workspace could not be made: workspace() records the failure with
    // EXPECT and returns a default value, so SetUp still runs on.
    FleetIntegrationWorkspace ws;

    // The fixture's own SetUp comes first because project() is used right after it. Nothing
    // commits between reading base and making the workspace, so both stand on the same commit.
    void SetUp() override {
        FleetFixture::SetUp();
        base = head_of(project());
        ws = workspace();
    }
    // The two heads are what the caller attests, not what is read here: source_head is the
    // worker's commit and expected_head the integration branch's. Tests pass stale or mismatched
    // values on purpose, so this helper checks nothing.
    FleetMergeRequest request(std::string const& source, fs::path const& worker_path, std::string const& source_head,
                              std::string const& expected_head) const {
        return FleetMergeRequest{project().string(), ws.path, source, source_head, worker_path.string(), ws.branch,
                                 expected_head};
    }
    // Linked worktrees share the primary repository's hooks directory, so a hook put here also
    // applies to the staging and integration checkouts. Git skips a hook that is not executable,
    // hence the chmod.
    void install_hook(std::string const& name, std::string const& body) {
        auto hook = project() / ".git" / "hooks" / name;
        fs::create_directories(hook.parent_path());
        test::write_text(hook, "#!/bin/sh\n" + body + "\n");
        ::chmod(hook.c_str(), 0755);
    }
    // The integration workspace is untouched and no staging checkout is left.
    void expect_integration_unchanged(std::string const& head) {
        // The three checks cover different things: the commit HEAD resolves to, the branch name
        // and clean state of the checkout, and the owned branches. A leftover staging branch would
        // add a second line to owned_branches(). After a successful merge, callers pass the new
        // head instead of the old one.
        EXPECT_EQ(head_of(ws.path), head);
        EXPECT_TRUE(assert_fleet_repo_state_inner(ws.path, ws.branch, head));
        EXPECT_EQ(owned_branches(), ws.branch);
    }
};

TEST_F(FleetMergeTest, WorkersAreMergedInTurnAndTheProjectBranchFastForwarded) {
    auto const w1 = worker("worker-1", "one.txt", "one\n");
    auto const w2 = worker("worker-2", "two.txt", "two\n");
    auto const tip1 = head_of(w1);
    auto const tip2 = head_of(w2);
    // Counted after both worker checkouts exist, so the same count after the merge means the
    // staging checkout was unregistered again.
    int const checkouts = registered_checkouts();

    auto first = fleet_merge_branch_guarded_inner(request("worker-1", w1, tip1, base));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->previous_head, base);
    EXPECT_EQ(first->source_head, tip1);
    EXPECT_FALSE(first->checkout_warning);
    // The parent order matters: ^1 is the previous integration head and ^2 the worker's commit.
    // Following first parents from the integration branch therefore walks merge by merge back to
    // base.
    EXPECT_EQ(head_of(project(), first->new_head + "^1"), base);
    EXPECT_EQ(head_of(project(), first->new_head + "^2"), tip1);
    // %B prints the raw subject and body, so the whole message is compared, including the source
    // branch, its commit, the integration branch and the head it was merged onto.
    EXPECT_EQ(git_in(project(), {"log", "-1", "--format=%B", first->new_head}),
              fleet_merge_message("worker-1", tip1, ws.branch, base) + "\n");
    expect_integration_unchanged(first->new_head);  // now at the merge, clean
    EXPECT_TRUE(fs::exists(fs::path(ws.path) / "one.txt"));
    EXPECT_EQ(registered_checkouts(), checkouts);

    // The next worker attests the new head.
    auto second = fleet_merge_branch_guarded_inner(request("worker-2", w2, tip2, first->new_head));
    ASSERT_TRUE(second) << second.error();
    // The merges chain: second has first as its first parent, and first has base. That is what
    // makes second a descendant of main's head and lets the apply below be a plain fast-forward.
    EXPECT_EQ(head_of(project(), second->new_head + "^1"), first->new_head);
    EXPECT_EQ(head_of(project(), second->new_head + "^2"), tip2);

    // No hook runs during the fast-forward's checkouts.
    install_hook("post-checkout", "echo hooked > hooked.txt");
    // The expected destination is still base although two merges have run, since those moved only
    // the integration branch. One apply carries both workers' files to main.
    auto applied = fleet_apply_staged_head_inner(
        FleetApplyRequest{project().string(), ws.branch, second->new_head, ws.path, "main", base});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->previous_head, base);
    EXPECT_EQ(applied->new_head, second->new_head);
    EXPECT_TRUE(applied->target_ref_confirmed);
    EXPECT_FALSE(applied->checkout_warning);
    EXPECT_EQ(head_of(project()), second->new_head);
    EXPECT_TRUE(assert_fleet_repo_state_inner(project(), "main", second->new_head));
    EXPECT_TRUE(fs::exists(project() / "one.txt") && fs::exists(project() / "two.txt"));
    // Git runs post-checkout at the top of the work tree, so a hook that ran for the project
    // checkout would have left its file here.
    EXPECT_FALSE(fs::exists(project() / "hooked.txt"));
}

// The worker has no commit beyond the integration head, so its source head and the expected head
// are both base. The merge still succeeds, and new_head equal to previous_head tells the caller
// that nothing was added.
TEST_F(FleetMergeTest, AContainedWorkerMakesNoCommit) {
    auto const idle = checkout("idle");
    auto merged = fleet_merge_branch_guarded_inner(request("idle", idle, base, base));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->new_head, base);
    EXPECT_EQ(merged->previous_head, base);
    expect_integration_unchanged(base);
}

// Both workers write a.txt with different text from their own checkouts. The first merge goes
// through, and the second then meets the other text in the integration branch and conflicts.
TEST_F(FleetMergeTest, AConflictLeavesNothingBehind) {
    auto const w1 = worker("worker-1", "a.txt", "one\n");
    auto const w2 = worker("worker-2", "a.txt", "two\n");
    auto first = fleet_merge_branch_guarded_inner(request("worker-1", w1, head_of(w1), base));
    ASSERT_TRUE(first) << first.error();
    // Taken after the first merge, so the comparison below covers only the staging checkout of the
    // conflicting one.
    int const checkouts = registered_checkouts();

    auto conflict = fleet_merge_branch_guarded_inner(request("worker-2", w2, head_of(w2), first->new_head));
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(conflict.error().starts_with("Fleet staged merge failed: ")) << conflict.error();
    expect_integration_unchanged(first->new_head);
    EXPECT_EQ(registered_checkouts(), checkouts);
}

// The staging checkout cannot be removed: the integration branch is never
// advanced, and a failed merge names both failures.
TEST_F(FleetMergeTest, AStagingCheckoutThatCannotBeRemovedStopsTheMerge) {
    // Gives the integration branch its own x.txt, which worker-2 also writes while worker-1 does
    // not. One workspace thus serves both a clean and a conflicting merge, and the head to attest
    // is this new commit, not base.
    test::write_text(fs::path(ws.path) / "x.txt", "integration\n");
    git_in(ws.path, {"add", "x.txt"});
    git_in(ws.path, {"commit", "-q", "-m", "integration change"});
    auto const head = head_of(ws.path);
    auto const clean = worker("worker-1", "one.txt", "one\n");
    auto const conflicting = worker("worker-2", "x.txt", "worker\n");
    // The script in the second field runs before the matched git command. Its exit 1 makes the
    // removal fail, and its stderr text is what the clean case looks for in the error.
    test::GitInterposer::Step const stuck{"worktree remove", "echo stuck >&2; exit 1", ""};
    struct Case {
        char const* name;
        std::string source;
        fs::path worker_path;
        std::string error_start;
        std::string error_part;
    };
    // The order of failures decides the wording. After a clean merge the cleanup failure is the
    // only one and leads the message; after a conflict the merge failure leads and the cleanup
    // failure is appended to it.
    std::vector<Case> const cases = {
        {"clean merge", "worker-1", clean,
         "Fleet staged merge cleanup failed before integration update: Could not remove Fleet integration "
         "workspace: ",
         "stuck"},
        {"conflicting merge", "worker-2", conflicting, "Fleet staged merge failed: ",
         "; staged workspace cleanup failed: Could not remove Fleet integration workspace: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A default std::expected holds a value, so the ASSERT_FALSE below can pass only if the
        // merge assigned an error.
        std::expected<FleetMergeResult, std::string> merged;
        {
            // The block bounds the interposer's life to the merge. The removal further down also
            // needs git to remove a worktree, and must not meet the stuck step.
            test::GitInterposer interposer(dir / "interposer" / c.name, {stuck});
            merged = fleet_merge_branch_guarded_inner(request(c.source, c.worker_path, head_of(c.worker_path), head));
        }
        ASSERT_FALSE(merged);
        EXPECT_TRUE(merged.error().starts_with(c.error_start)) << merged.error();
        EXPECT_NE(merged.error().find(c.error_part), std::string::npos) << merged.error();
        EXPECT_EQ(head_of(ws.path), head);
        // Reads the branch ref itself from the project. The line above reads the workspace's HEAD,
        // which would not show a moved ref if the workspace were detached.
        EXPECT_EQ(head_of(project(), "refs/heads/" + ws.branch), head);

        // The staging checkout stayed; its owned branch and head let it be removed.
        auto const listing = git_in(project(), {"worktree", "list", "--porcelain"});
        // With the integration branch filtered out, the remaining owned branch is the staging one.
        // Each case removes its own leftover at the end, so the next case again finds just one.
        std::string branch;
        std::istringstream owned(owned_branches());
        for (std::string name; std::getline(owned, name);)
            if (name != ws.branch) branch = name;
        ASSERT_TRUE(is_fleet_integration_branch(branch)) << owned_branches();
        // Each porcelain entry starts with a worktree line and names its branch further down.
        // Searching backwards from the branch line finds the start of that same entry, not of a
        // neighbouring one.
        auto const line = listing.rfind("worktree ", listing.find("branch refs/heads/" + branch));
        // 9 is the length of "worktree ". With line at 40 and the newline at 55, the path starts
        // at 49 and has 55 - 40 - 9 = 6 characters, as "/tmp/s" does.
        fs::path const left(listing.substr(line + 9, listing.find('\n', line) - line - 9));
        EXPECT_TRUE(remove_owned_fleet_workspace_at(project(), branch, left, head_of(left), true));
        EXPECT_EQ(owned_branches(), ws.branch);
    }
}

// The merge command itself succeeds here, so its exit status gives no hint. The refusal comes from
// reading the staged commit's parents back: the replacement keeps the merged tree and the first
// parent but drops the worker's commit as second parent.
TEST_F(FleetMergeTest, AMergeWhoseParentsAreNotTheAttestedCommitsIsNotApplied) {
    auto const w1 = worker("worker-1", "one.txt", "one\n");
    // A hook in the staging checkout turns the merge into a one-parent commit.
    install_hook("post-merge", "c=$(git commit-tree 'HEAD^{tree}' -p HEAD^1 -m squashed) && git update-ref HEAD $c");
    auto merged = fleet_merge_branch_guarded_inner(request("worker-1", w1, head_of(w1), base));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "Fleet staged merge has no second parent.");
    expect_integration_unchanged(base);
}

TEST_F(FleetMergeTest, UnattestedStateIsRefusedBeforeAnythingIsStaged) {
    auto const w1 = worker("worker-1", "one.txt", "one\n");
    auto const w2 = worker("worker-2", "two.txt", "two\n");
    // Kept in a variable because the worker gets another commit near the end of the test, and the
    // request there must still name this older one.
    auto const tip1 = head_of(w1);
    struct Case {
        char const* name;
        FleetMergeRequest request;
        std::string error;
    };
    // Each row departs from a valid worker-1 request in what its name says, and the exact message
    // shows which check answered. The row for another branch gives worker-2's true head but w1's
    // path, where worker-1 is checked out. The stale row names a real, full commit that is simply
    // not the integration head.
    std::vector<Case> cases = {
        {"source is the integration branch", request(ws.branch, w1, tip1, base),
         "Fleet merge source branch equals the integration branch."},
        {"option-like source", request(" -x", w1, tip1, base), "Fleet merge source branch is invalid."},
        {"malformed source", request("a..b", w1, tip1, base), "Fleet merge source branch name is invalid."},
        {"abbreviated source head", request("worker-1", w1, tip1.substr(0, 7), base),
         "Expected Fleet source HEAD must be a full commit SHA."},
        {"primary checkout as worker", request("main", project(), base, base),
         "Fleet merge source must be an isolated worker checkout."},
        {"worker of another branch", request("worker-2", w1, head_of(w2), base),
         "Fleet worker checkout no longer owns source branch 'worker-2'."},
        {"stale integration head", request("worker-1", w1, tip1, head_of(w1)),
         "Fleet integration source is not the owned disposable staging checkout."},
    };
    for (auto const& c : cases) {
        auto refused = fleet_merge_branch_guarded_inner(c.request);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }

    // An untracked file alone makes the worker dirty, even though its HEAD is still tip1. It is
    // removed again so that the next refusal can come only from the moved head.
    test::write_text(w1 / "untracked.txt", "x\n");
    auto dirty = fleet_merge_branch_guarded_inner(request("worker-1", w1, tip1, base));
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(), "Fleet worker checkout has uncommitted or generated changes.");
    fs::remove(w1 / "untracked.txt");

    // The worker moved on after its commit was reviewed.
    git_in(w1, {"commit", "-q", "--allow-empty", "-m", "more"});
    auto moved = fleet_merge_branch_guarded_inner(request("worker-1", w1, tip1, base));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Fleet worker identity changed before merge (expected worker-1@" + tip1 + ").");
    // One check at the end covers all the refusals above: had any of them staged or advanced
    // something, the branch list or the head would differ from base.
    expect_integration_unchanged(base);
}

TEST_F(FleetMergeTest, FastForwardMovesOnlyToADescendant) {
    // Makes a child of base and then moves the branch back. The commit object stays in the
    // repository, so it can serve as a fast-forward target that the branch does not yet contain.
    git_in(ws.path, {"commit", "-q", "--allow-empty", "-m", "ahead"});
    auto const ahead = head_of(ws.path);
    git_in(ws.path, {"reset", "-q", "--hard", base});
    // A commit unrelated to the checkout's head: refused, nothing moves.
    auto const sibling = repo->git({"commit-tree", base + "^{tree}", "-m", "unrelated"});
    // The third argument is the head the caller expects and the fourth the target. Here the
    // expected head is wrong, since the checkout is at base, and the call is refused for that
    // before the target matters.
    auto refused = exact_branch_fast_forward(ws.path, ws.branch, ahead, base);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Fleet checkout HEAD changed (expected " + ahead + ", found " + base + ").");
    // The expected head is right this time, but the target was made by commit-tree without -p. It
    // has base's tree and no parent, so equal content does not make it a descendant.
    auto not_forward = exact_branch_fast_forward(ws.path, ws.branch, base, sibling);
    ASSERT_FALSE(not_forward);
    EXPECT_EQ(not_forward.error(), "Fleet destination update is not a fast-forward.");
    expect_integration_unchanged(base);

    auto moved = exact_branch_fast_forward(ws.path, ws.branch, base, ahead);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(moved->confirmed);
    EXPECT_FALSE(moved->warning);
    // HEAD must name the branch again, as the update detaches the checkout on its way. Comparing
    // commits alone would not notice a checkout left detached at the right one.
    EXPECT_EQ(git_in(ws.path, {"symbolic-ref", "--short", "HEAD"}), ws.branch);
    expect_integration_unchanged(ahead);
}

// Another writer acts at one exact point of the fast-forward. Before the ref
// update every refusal leaves the ref alone and the branch checked out again;
// once the ref has moved the answer is a success with a warning.
TEST_F(FleetMergeTest, AFastForwardRacedByAnotherWriterSaysExactlyWhatMoved) {
    // The target adds a file, so bringing the checkout back has something to write. The cases
    // below use that file name to block the write.
    test::write_text(fs::path(ws.path) / "ahead.txt", "ahead\n");
    git_in(ws.path, {"add", "ahead.txt"});
    git_in(ws.path, {"commit", "-q", "-m", "ahead"});
    auto const ahead = head_of(ws.path);
    git_in(ws.path, {"reset", "-q", "--hard", base});
    // A child of base that differs from ahead, standing for the rival's commit. A ref found at
    // this commit can only have been put there by the interposed step.
    auto const other = repo->git({"commit-tree", base + "^{tree}", "-p", base, "-m", "another writer"});
    std::string const wt = "'" + ws.path + "'";
    // The text of the compare-and-swap run: the ref, the new value, then the old value. Git moves
    // the ref only while it still holds base, so a rival's earlier move makes this command fail
    // instead of being overwritten.
    std::string const swap = "update-ref refs/heads/" + ws.branch + " " + ahead + " " + base;
    std::string const move_elsewhere = test::user_git(ws.path, "update-ref refs/heads/" + ws.branch + " " + other);
    std::string const late_file = "echo late > " + wt + "/late.txt";

    // A step is a match text, a script run before the matched git command and one run after it.
    // Exactly one of error and warning is set per row, and the loop branches on error.
    struct Case {
        char const* name;
        test::GitInterposer::Step step;
        std::optional<std::string> error;    // else a success with this warning
        std::optional<std::string> warning;
        bool confirmed;
        std::string branch_at;
    };
    // The rows follow the update's order: detach, swap, reattach. A rival before the swap gives an
    // error and leaves the ref at base or at the rival's commit. From the reattach on, the ref
    // already holds ahead, so the result is a success with a warning. Confirmed is false in the
    // last row because the ref was moved on to other after the swap.
    std::vector<Case> const cases = {
        {"branch moved before the swap", {swap, move_elsewhere, ""},
         "Fleet exact-SHA compare-and-swap failed; the destination ref was not changed by Fleet: ", std::nullopt,
         false, other},
        {"file written while detached", {"checkout --detach", "", late_file},
         "Fleet checkout changed while preparing its exact ref update; the destination ref was not changed.",
         std::nullopt, false, base},
        {"reattach blocked", {"read-tree -m -u", "echo mine > " + wt + "/ahead.txt", ""}, std::nullopt,
         "Fleet applied " + ahead + " to " + ws.branch + ", but Git could not reattach the checkout; local state "
         "was preserved: ",
         true, ahead},
        {"file written after the reattach", {"read-tree -m -u", "", late_file}, std::nullopt,
         "Fleet applied " + ahead + " to " + ws.branch + ", but the checkout changed before final confirmation; no "
         "reset or clean was run: Fleet checkout has uncommitted or generated changes.",
         true, ahead},
        {"branch moved after the swap", {swap, "", move_elsewhere}, std::nullopt,
         "RECOVERY_REQUIRED: Fleet's exact-SHA update applied " + ahead + " to " + ws.branch + ", but it now "
         "resolves to " + other + ". Preserve the staged integration branch for recovery; no reset or clean was "
         "run.",
         false, other},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const scratch = dir / "interposer" / c.name;
        std::expected<FastForwardSuccess, std::string> moved;
        {
            test::GitInterposer interposer(scratch, {c.step});
            moved = exact_branch_fast_forward(ws.path, ws.branch, base, ahead);
        }
        // The interposer's trace of its first step. It shows that the matched git command really
        // ran, so the outcome below belongs to the race and not to an undisturbed update.
        EXPECT_TRUE(fs::exists(scratch / "step-0"));
        if (c.error) {
            ASSERT_FALSE(moved);
            EXPECT_TRUE(moved.error().starts_with(*c.error)) << moved.error();
            // A refusal must not speak of recovery, because Fleet changed no ref. Only the row
            // where the ref moved on after the swap asks for the staged branch to be preserved.
            EXPECT_EQ(moved.error().find("recovery"), std::string::npos) << moved.error();
            // The refused attempt put the branch back in its checkout.
            EXPECT_EQ(git_in(ws.path, {"symbolic-ref", "--short", "HEAD"}), ws.branch);
        } else {
            ASSERT_TRUE(moved) << moved.error();
            ASSERT_TRUE(moved->warning);
            EXPECT_TRUE(moved->warning->starts_with(*c.warning)) << *moved->warning;
            EXPECT_EQ(moved->confirmed, c.confirmed);
        }
        // Read from the project by full ref name, so the result does not depend on whether the
        // workspace is attached or detached.
        EXPECT_EQ(head_of(project(), "refs/heads/" + ws.branch), c.branch_at);

        // The order matters. Attaching first makes the later commands act on the branch;
        // update-ref then moves the ref to base without touching index or files, reset --hard
        // brings those in line, and clean drops untracked leftovers such as late.txt.
        git_in(ws.path, {"checkout", "-q", "-f", "--no-guess", ws.branch});
        git_in(ws.path, {"update-ref", "refs/heads/" + ws.branch, base});
        git_in(ws.path, {"reset", "-q", "--hard", base});
        git_in(ws.path, {"clean", "-fdq"});
    }
}

// The user acts in the integration workspace right after its branch moved,
// while it is still detached at the old head: the checkout goes back on the
// branch only from exactly that head, so what the user did there stays, and
// the answer says the workspace is not ready.
TEST_F(FleetMergeTest, WhatTheUserDidInTheDetachedWorkspaceStaysAndTheAnswerSaysSo) {
    struct Case {
        char const* name;
        std::string user;          // shell, in the integration workspace, right after the branch moved
        std::string found;         // what the warning names
        std::string branch;        // checked out there at the end; empty: detached
    };
    std::vector<Case> const cases = {
        {"a commit of their own", "echo mine > mine.txt && \"$real\" add mine.txt && \"$real\" commit -q -m mine",
         "while the checkout was detached; it stays detached there", ""},
        {"a switch to a new branch", "\"$real\" switch -q -c mine", "HEAD names refs/heads/mine", "mine"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new worker, because the previous case's work is already merged and
        // merging it again would make no commit and move no ref.
        std::string const source = "worker-" + std::to_string(++n);
        auto const w = worker(source, source + ".txt", "work\n");
        // Read anew for each case: the first case's merge stays on the integration branch, so the
        // second starts from that merge and not from base.
        auto const before = head_of(ws.path);
        std::expected<FleetMergeResult, std::string> merged;
        {
            // The script is in the third field, so it runs after the ref has moved. The space
            // after the branch name keeps the match to this exact ref and not a longer name that
            // begins the same way.
            test::GitInterposer user(dir / "interposer" / c.name,
                                     {{"update-ref refs/heads/" + ws.branch + " ", "", test::in_checkout(ws.path, c.user)}});
            merged = fleet_merge_branch_guarded_inner(request(source, w, head_of(w), before));
        }
        // The merge counts as done once the ref has moved, so the trouble with the checkout
        // arrives as a warning on a success. Reporting an error would suggest that the branch is
        // still at its old head.
        ASSERT_TRUE(merged) << merged.error();
        ASSERT_TRUE(merged->checkout_warning);
        EXPECT_TRUE(merged->checkout_warning->starts_with(
            "FATAL_UNSAFE_FLEET_STAGE: the integration ref was updated, but its checkout is not ready for another "
            "wave: Fleet applied " + merged->new_head + " to " + ws.branch + ", but Git could not reattach the "
            "checkout; local state was preserved: "))
            << *merged->checkout_warning;
        EXPECT_NE(merged->checkout_warning->find(c.found), std::string::npos) << *merged->checkout_warning;
        EXPECT_EQ(head_of(project(), "refs/heads/" + ws.branch), merged->new_head);
        // symbolic-ref exits non-zero on a detached HEAD, which is an expected outcome here. The
        // exit code is therefore read and turned into an empty name, matching the table's empty
        // branch.
        auto const on = test::run_git_in(ws.path, {"symbolic-ref", "-q", "--short", "HEAD"});
        EXPECT_EQ(on.code == 0 ? std::string(trim(on.out)) : std::string(), c.branch);
        if (c.branch.empty()) {
            // The user's commit is what HEAD holds, on top of the old head.
            EXPECT_EQ(head_of(ws.path, "HEAD^"), before);
            EXPECT_EQ(test::read_text(fs::path(ws.path) / "mine.txt"), "mine\n");
        } else {
            // Switching to a new branch makes no commit, so HEAD names mine but still resolves to
            // the old integration head.
            EXPECT_EQ(head_of(ws.path), before);
        }
        EXPECT_EQ(git_in(ws.path, {"status", "--porcelain"}), "");

        // Back on the integration branch for the next case.
        git_in(ws.path, {"checkout", "-q", "-f", "--no-guess", ws.branch});
        git_in(ws.path, {"clean", "-fdq"});
    }
}

// The user acts in the project checkout right before the apply locks it, or
// right before it moves its branch: the checkout never leaves the branch, so
// what the user did is kept and the branch stays where the user left it.
// While the branch moves the apply holds git's index lock, so a switch of the
// user's then is refused by git, as beside any running git, and the apply is
// made.
TEST_F(FleetMergeTest, ApplyKeepsWhatTheUserDidInTheProjectCheckoutMeanwhile) {
    auto const w1 = worker("worker-1", "one.txt", "one\n");
    auto merged = fleet_merge_branch_guarded_inner(request("worker-1", w1, head_of(w1), base));
    ASSERT_TRUE(merged) << merged.error();
    // Made at main's present commit, so switching to it changes the branch name but neither the
    // commit nor the files. Comparing commits alone would not notice that switch.
    git_in(project(), {"branch", "side"});
    std::string const moves = "update-ref refs/heads/main";
    struct Case {
        char const* name;
        std::string step;    // the apply's git run the user acts right before
        std::string user;    // shell, in the project checkout
        std::string branch;  // checked out at the end
        std::string refusal;  // the start of the answer; empty: applied
    };
    std::string const changed = "Fleet could not apply the verified staged run: Fleet checkout changed while "
                                "preparing its exact ref update; the destination ref was not changed.";
    // The applied case has to come last: it moves main to the merge, while the two refused cases
    // need main still at base. In the second row the user's one.txt sits where the staged commit
    // adds its own, so going on would overwrite it.
    std::vector<Case> const cases = {
        {"a switch to another branch before the checkout is locked", "--git-path HEAD", "\"$real\" switch -q side",
         "side",
         "Fleet could not apply the verified staged run: Fleet exact-SHA compare-and-swap failed; the destination ref "
         "was not changed by Fleet: "},
        {"a new file where the staged head puts one", moves, "echo mine > one.txt", "main", changed},
        {"a switch to another branch as the branch moves", moves, "\"$real\" switch -q side", "main", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<FleetApplyResult, std::string> applied;
        {
            // The script is in the second field this time, so the user acts just before the
            // matched git command and not after it.
            test::GitInterposer user(dir / "interposer" / c.name, {{c.step, test::in_checkout(project(), c.user), ""}});
            applied = fleet_apply_staged_head_inner(
                FleetApplyRequest{project().string(), ws.branch, merged->new_head, ws.path, "main", base});
        }
        EXPECT_EQ(git_in(project(), {"symbolic-ref", "--short", "HEAD"}), c.branch);
        if (c.refusal.empty()) {
            ASSERT_TRUE(applied) << applied.error();
            EXPECT_EQ(head_of(project(), "refs/heads/main"), merged->new_head);
            EXPECT_EQ(git_in(project(), {"status", "--porcelain"}), "");
            // No restoring is needed after the applied case, as it is the last row.
            continue;
        }
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with(c.refusal)) << applied.error();
        EXPECT_EQ(head_of(project(), "refs/heads/main"), base);
        // Of the refused cases only the one with the user's file ends on main. Its text must be
        // the user's, not the worker's "one\n".
        if (c.branch == "main") {
            EXPECT_EQ(test::read_text(project() / "one.txt"), "mine\n");
        }
        // Returns to main for the switched case and drops the user's file for the other. Each
        // command does nothing when its state is already right, as fs::remove merely returns false
        // for a missing path.
        git_in(project(), {"switch", "-q", "main"});
        fs::remove(project() / "one.txt");
    }
}

TEST_F(FleetMergeTest, ApplyRefusesWhatIsNotAVerifiedFastForward) {
    // The staged head equal to the destination: nothing moves, no warning key.
    auto same = fleet_apply_staged_head_inner(FleetApplyRequest{project().string(), ws.branch, base, ws.path, "main", base});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->new_head, base);
    EXPECT_TRUE(same->target_ref_confirmed);
    // The reply is checked as written JSON because an unset warning must leave the key out
    // altogether, which the struct's empty optional does not show.
    auto const reply = json::Writer<FleetApplyResult>::write(*same);
    EXPECT_FALSE(reply.contains("checkoutWarning")) << reply.dump();

    auto const w1 = worker("worker-1", "one.txt", "one\n");
    auto merged = fleet_merge_branch_guarded_inner(request("worker-1", w1, head_of(w1), base));
    ASSERT_TRUE(merged) << merged.error();
    auto const staged = merged->new_head;

    test::write_text(project() / "untracked.txt", "x\n");
    auto dirty = fleet_apply_staged_head_inner(FleetApplyRequest{project().string(), ws.branch, staged, ws.path, "main", base});
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(), "Fleet could not apply the verified staged run: Fleet checkout has uncommitted or generated changes.");
    fs::remove(project() / "untracked.txt");
    EXPECT_EQ(git_in(project(), {"symbolic-ref", "--short", "HEAD"}), "main");

    // The project moved on: the staged head no longer descends from it.
    repo->write("b.txt", "b\n");
    auto const moved = repo->commit_all("moved");
    // The attested destination is right here, but the staged merge was built on base and does not
    // contain the new commit. Main and the staged head have diverged, so no fast-forward exists.
    auto behind = fleet_apply_staged_head_inner(FleetApplyRequest{project().string(), ws.branch, staged, ws.path, "main", moved});
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error(), "Fleet staged HEAD is not a descendant of the attested destination.");
    // The old attestation is refused by the exact state check.
    auto stale = fleet_apply_staged_head_inner(FleetApplyRequest{project().string(), ws.branch, staged, ws.path, "main", base});
    ASSERT_FALSE(stale);
    // The same staged head with the old destination gets a different answer: the expected commit
    // no longer matches the checkout, and the message names both.
    EXPECT_EQ(stale.error(), "Fleet could not apply the verified staged run: Fleet checkout HEAD changed (expected " +
                                 base + ", found " + moved + ").");
    EXPECT_EQ(head_of(project()), moved);
}

// A merge killed at any of its steps: the next start removes the staging
// checkout it left and checks the integration branch out again, at the merge
// when the swap ran, else where it was.
TEST_F(FleetMergeTest, AMergeKilledOnItsWayEndsWholeOrUndoneAtTheNextStart) {
    struct Case {
        char const* name;
        std::string match;
        bool staging_left;  // the kill left the staging checkout
        bool moved;         // the integration branch moved to the merge
    };
    // The rows follow the merge's order. After the staged merge, the staging checkout exists and
    // the integration branch is untouched. By the detach, the staging checkout is gone and the
    // workspace has left its branch. After the swap, the ref holds the merge but the workspace is
    // still detached.
    Case const cases[] = {
        {"killed after the staged merge", "merge --no-ff", true, false},
        {"killed after the detach", "checkout --detach", false, false},
        {"killed after the swap", "update-ref refs/heads/" + ws.branch, false, true},
    };
    int const checkouts = registered_checkouts();
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const source = "worker-" + std::to_string(++n);
        auto const w = worker(source, source + ".txt", "work\n");
        auto const tip = head_of(w);
        auto const before = head_of(ws.path);
        {
            // The kill is in the third field, so the matched git command has finished before the
            // process dies. The state left behind is the one just after that step.
            test::GitInterposer crash(dir / "interposer" / source, {{c.match, "", test::kKillWriter}});
            EXPECT_TRUE(test::killed_while_running(
                [&] { (void)fleet_merge_branch_guarded_inner(request(source, w, tip, before)); }));
        }
        // Workers stay registered from case to case, so the expected count grows with n. In the
        // first case that is checkouts + 1 + 1 with the staging checkout, in the second checkouts
        // + 2 + 0.
        EXPECT_EQ(registered_checkouts(), checkouts + n + (c.staging_left ? 1 : 0));
        // The short status header shows a detached HEAD. It is expected exactly where no staging
        // checkout is left, because the detach begins only after staging has been removed.
        EXPECT_EQ(git_in(ws.path, {"status", "--short", "--branch"}).starts_with("## HEAD (no branch)"), !c.staging_left);
        auto report = git::recover_interrupted_writes({{"fleetWorkspace", recover_interrupted_fleet_workspace},
                                                       {"fleetFastForward", recover_interrupted_fast_forward}});
        // Exactly one record is settled whichever step was hit: the staging checkout's in the
        // first case, the fast-forward's in the other two.
        EXPECT_EQ(report.settled, 1u) << report.describe();
        EXPECT_EQ(report.failed, 0u) << report.describe();
        auto const after = head_of(ws.path);
        // After the swap the merge is kept, and its parents show that it is the interrupted one.
        // Before the swap the branch stays at its old head and the worker's commit remains only on
        // the worker's branch.
        if (c.moved) {
            EXPECT_EQ(head_of(project(), after + "^1"), before);
            EXPECT_EQ(head_of(project(), after + "^2"), tip);
        } else {
            EXPECT_EQ(after, before);
        }
        expect_integration_unchanged(after);  // on its branch, clean, no staging checkout
        EXPECT_EQ(registered_checkouts(), checkouts + n);  // the workers' checkouts only
    }
}

// A fleet step whose deciding read gives no answer refuses naming that run,
// and a recovery whose read gives none keeps its record for the next pass,
// which settles it as a healthy git would have.
TEST_F(FleetMergeTest, AReadGitGaveNoAnswerForDecidesNothing) {
    git_in(ws.path, {"commit", "-q", "--allow-empty", "-m", "ahead"});
    auto const ahead = head_of(ws.path);
    git_in(ws.path, {"reset", "-q", "--hard", base});
    {
        test::FailingGit failing(dir / "fake");
        // Git answers this question with its exit status, so a killed run could be mistaken for
        // "not an ancestor". The error must name the run without an answer instead of claiming
        // that the update is no fast-forward.
        failing.fail("merge-base --is-ancestor", test::GitFailure::Killed);
        auto refused = exact_branch_fast_forward(ws.path, ws.branch, base, ahead);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("git merge-base --is-ancestor " + base + " " + ahead + " gave no answer"),
                  std::string::npos)
            << refused.error();
        // Exactly one failure shows that the question was really asked and that the refusal
        // followed from that single run.
        EXPECT_EQ(failing.failures(), 1);
    }
    expect_integration_unchanged(base);

    struct Case {
        char const* name;
        std::string crash;        // the git run the merge is killed after
        std::string unanswered;   // the recovery's read that gives no answer
    };
    // Each row pairs a kill with the read its recovery depends on: where HEAD stands after a
    // detach, and which checkouts are registered after a staged merge. Without that answer the
    // recovery cannot tell what is left to undo.
    Case const cases[] = {
        {"a fast-forward left detached, its HEAD unread", "checkout --detach", "rev-parse --verify"},
        {"a staging checkout left, the registry unread", "merge --no-ff", "worktree list --porcelain"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const source = "unanswered-" + std::to_string(++n);
        auto const w = worker(source, source + ".txt", "work\n");
        auto const tip = head_of(w);
        auto const before = head_of(ws.path);
        {
            test::GitInterposer crash(dir / "interposer" / source, {{c.crash, "", test::kKillWriter}});
            EXPECT_TRUE(test::killed_while_running(
                [&] { (void)fleet_merge_branch_guarded_inner(request(source, w, tip, before)); }));
        }
        // Taken after the kill and before any recovery. In the staging case it includes the
        // staging branch, so the comparison after the first pass would show a removal made without
        // an answer.
        auto const left = owned_branches();
        // Maps each record kind to the function that settles it. Both passes use the same map, so
        // the only difference between them is whether git answers.
        auto const recoveries = std::map<std::string, git::IntentRecovery, std::less<>>{
            {"fleetWorkspace", recover_interrupted_fleet_workspace},
            {"fleetFastForward", recover_interrupted_fast_forward}};
        {
            test::FailingGit failing(dir / "fake" / source);
            failing.fail(c.unanswered, test::GitFailure::Killed);
            auto kept = git::recover_interrupted_writes(recoveries);
            EXPECT_EQ(failing.failures(), 1);
            // The record counts as failed and not as settled, which leaves it for the next pass.
            // Settling it here would lose the only note of the unfinished step.
            EXPECT_EQ(kept.failed, 1u) << kept.describe();
            EXPECT_EQ(kept.settled, 0u) << kept.describe();
        }
        EXPECT_EQ(owned_branches(), left) << "nothing was removed";
        // The second pass runs with git answering again and finds the kept record. One settled
        // record, a clean workspace on its branch and no staging branch show that the delay cost
        // nothing.
        auto settled = git::recover_interrupted_writes(recoveries);
        EXPECT_EQ(settled.settled, 1u) << settled.describe();
        expect_integration_unchanged(head_of(ws.path));
    }
}

}  // namespace
}  // namespace ravel::fleet
