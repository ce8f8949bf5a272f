/*
 * Exercises the life of a Fleet integration workspace against a real git repository: which branch
 * names and commit ids are accepted, how a checkout is created or rolled back, and when it may be
 * removed. Creation is given the commit the project is expected to be at, and removal needs the
 * same branch, path and head that creation returned, so tests carry those three values from one
 * call to the next. Refusals are checked by their exact text and by what they leave in place. A
 * registered checkout count of 1 means that no workspace is left beside the project's own
 * checkout.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fleet/fleet_checks.h"
#include "fleet/fleet_fixture.h"
#include "fleet/fleet_workspaces.h"
#include "support/git_interposer.h"

namespace ravel::fleet {
namespace {

namespace fs = std::filesystem;

using FleetWorkspaceTest = test::FleetFixture;

// The first name is valid and each later one breaks a single rule: an upper-case digit, 31 digits,
// 33 digits, a letter past f, another prefix, a leading space, a trailing space. The match
// therefore has to cover the whole name, with no trimming.
TEST(FleetBranchNames, OnlyThePrefixAnd32LowerHexDigitsAreOwned) {
    std::string const digits = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        bool owned;
    };
    Case const cases[] = {
        {"zq/fleet-integration-" + digits, true},
        {"zq/fleet-integration-0123456789Abcdef0123456789abcdef", false},
        {"zq/fleet-integration-" + digits.substr(1), false},
        {"zq/fleet-integration-" + digits + "0", false},
        {"zq/fleet-integration-0123456789abcdeg0123456789abcdef", false},
        {"zz/fleet-integration-" + digits, false},
        {" zq/fleet-integration-" + digits, false},
        {"zq/fleet-integration-" + digits + " ", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_fleet_integration_branch(c.name), c.owned) << c.name;
    // Freshly minted names must pass the same check, since removal refuses a branch that fails it
    // and such a workspace could not be cleaned up.
    EXPECT_TRUE(is_fleet_integration_branch(new_fleet_integration_branch()));
}

TEST_F(FleetWorkspaceTest, CommitIdsMustBeCompleteAndAreAnsweredInGitsForm) {
    auto const head = head_of(project());
    std::string upper = head;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string value;
        std::string answer;  // the id, or the error
        bool ok;
    };
    // Surrounding whitespace and upper case are normalised to git's lower-case id. A 7-digit
    // prefix and HEAD are refused even though git itself could resolve them. Forty e's have the
    // right form, so that row gets past the format check and fails on the lookup, with the other
    // message.
    Case const cases[] = {
        {head, head, true},
        {"  " + head + "\n", head, true},
        {upper, head, true},
        {head.substr(0, 7), "Expected Fleet HEAD must be a full commit SHA.", false},
        {"", "Expected Fleet HEAD must be a full commit SHA.", false},
        {"HEAD", "Expected Fleet HEAD must be a full commit SHA.", false},
        {std::string(40, 'e'), "Expected Fleet HEAD is not a commit in this repository.", false},
    };
    for (auto const& c : cases) {
        auto sha = exact_commit_sha(project(), c.value, "Expected Fleet HEAD");
        ASSERT_EQ(sha.has_value(), c.ok) << c.value;
        // The assertion above has to come first: reading the value of a failed result, or the
        // error of a good one, is undefined.
        EXPECT_EQ(c.ok ? *sha : sha.error(), c.answer) << c.value;
    }
}

TEST_F(FleetWorkspaceTest, CreatedWorkspaceIsRemovedWithItsBranch) {
    auto const head = head_of(project());
    // The padded id shows that creation normalises its input too, as head_sha is compared with the
    // bare id below.
    auto made = create_fleet_integration_workspace_inner(project(), " " + head + " ");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(is_fleet_integration_branch(made->branch));
    EXPECT_EQ(made->head_sha, head);
    // symbolic-ref fails on a detached HEAD, so this also proves that the branch itself is checked
    // out.
    EXPECT_EQ(git_in(made->path, {"symbolic-ref", "--short", "HEAD"}), made->branch);
    EXPECT_TRUE(assert_fleet_repo_state_inner(made->path, made->branch, head));
    EXPECT_TRUE(verify_staging_identity(project(), made->branch, head, made->path));

    auto removed = remove_owned_fleet_workspace_at(project(), made->branch, made->path, head, false);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(made->path));
    EXPECT_EQ(owned_branches(), "");
    EXPECT_EQ(registered_checkouts(), 1);
}

// The project gains a commit after its head was read, so the expected id is stale. Creation must
// refuse and leave neither a branch nor a checkout behind.
TEST_F(FleetWorkspaceTest, CreationRefusesAProjectThatMovedSinceReview) {
    auto const reviewed = head_of(project());
    repo->write("b.txt", "b\n");
    auto const moved = repo->commit_all("moved");
    auto made = create_fleet_integration_workspace_inner(project(), reviewed);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Fleet checkout HEAD changed (expected " + reviewed + ", found " + moved + ").");
    EXPECT_EQ(owned_branches(), "");
    EXPECT_EQ(registered_checkouts(), 1);
}

// A file appears in the new checkout before its final cleanliness check: the
// creation fails with that cause and rolls the checkout back. When the
// rollback itself is refused the caller still sees the cause, and the owned
// branch and head left behind let a later removal finish the job.
TEST_F(FleetWorkspaceTest, AFailedCreationRollsItsCheckoutBack) {
    auto const head = head_of(project());
    std::string const cause =
        "Fleet integration workspace was not clean after dependency isolation: Fleet checkout has uncommitted or "
        "generated changes.";
    test::GitInterposer::Step const generated{"status --porcelain --untracked-files=all", "echo x > generated.txt", ""};
    struct Case {
        char const* name;
        std::vector<test::GitInterposer::Step> steps;
        bool left_behind;
    };
    std::vector<Case> const cases = {
        {"rolled back", {generated}, false},
        {"rollback refused", {generated, {"worktree remove", "exit 1", ""}}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Default construction holds a value, not an error, so the failure asserted below can only
        // come from the creation call.
        std::expected<FleetIntegrationWorkspace, std::string> made;
        {
            // The interposer lives only in this block. If it were still active later, the
            // removal's own status check would write generated.txt again and its worktree remove
            // would be refused.
            test::GitInterposer interposer(dir / "interposer" / c.name, c.steps);
            made = create_fleet_integration_workspace_inner(project(), head);
        }
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), cause);
        if (!c.left_behind) {
            EXPECT_EQ(owned_branches(), "");
            EXPECT_EQ(registered_checkouts(), 1);
            continue;
        }
        auto const branch = owned_branches();
        // This also proves that exactly one branch was left, as a listing of two names would not
        // match the pattern.
        ASSERT_TRUE(is_fleet_integration_branch(branch)) << branch;
        EXPECT_EQ(registered_checkouts(), 2);
        auto const listing = repo->git({"worktree", "list", "--porcelain"});
        // Git lists the main checkout first, so with two registered the last entry is the
        // workspace left behind.
        auto const at = listing.rfind("worktree ");
        // The 9 is the length of "worktree ". With an entry at 0 reading "worktree /tmp/w", the
        // newline is at 15 and the path is 15 - 0 - 9 = 6 characters long.
        fs::path const left(listing.substr(at + 9, listing.find('\n', at) - at - 9));
        // Removal refuses a checkout with uncommitted files, so the generated one has to go first.
        fs::remove(left / "generated.txt");
        auto removed = remove_owned_fleet_workspace_at(project(), branch, left, head, false);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(owned_branches(), "");
        EXPECT_EQ(registered_checkouts(), 1);
    }
}

TEST_F(FleetWorkspaceTest, ProjectInASubdirectoryMapsIntoTheCheckout) {
    repo->write("app/main.txt", "x\n");
    // Committing docs makes it exist in the checkout, so the stray path below is refused for where
    // it points, not for being absent.
    repo->write("docs/readme.txt", "x\n");
    auto const head = repo->commit_all("app");
    auto const app = project() / "app";
    auto made = create_fleet_integration_workspace_inner(app, head);
    ASSERT_TRUE(made) << made.error();
    auto const workspace = fs::path(made->path);
    EXPECT_EQ(workspace.filename(), "app");
    auto const root = workspace.parent_path();

    // A path that is neither the root nor the project directory in it is refused.
    auto stray = remove_owned_fleet_workspace_at(app, made->branch, root / "docs", head, false);
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error(), "Fleet integration cleanup path no longer matches the minted workspace.");
    EXPECT_TRUE(fs::exists(workspace));

    // Either the project directory or the checkout root names the workspace.
    EXPECT_TRUE(remove_owned_fleet_workspace_at(app, made->branch, workspace, head, false));
    // Naming the project directory removes the whole checkout, not just that subdirectory.
    EXPECT_FALSE(fs::exists(root));
    auto again = create_fleet_integration_workspace_inner(app, head);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(remove_owned_fleet_workspace_at(app, again->branch, fs::path(again->path).parent_path(), head, false));
    EXPECT_EQ(owned_branches(), "");
}

TEST_F(FleetWorkspaceTest, RemovalRefusesWhatIsNotProvablyOwnedAndClean) {
    auto const head = head_of(project());
    auto made = workspace();
    test::write_text(fs::path(made.path) / "generated.txt", "x\n");
    auto dirty = remove_owned_fleet_workspace_at(project(), made.branch, made.path, head, false);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(), "Fleet checkout has uncommitted or generated changes.");
    EXPECT_TRUE(fs::exists(fs::path(made.path) / "generated.txt"));

    std::string upper = made.branch;
    // An upper-case digit is never valid, whatever the last digit was. The checkout is still dirty
    // here, so the ownership error also shows that the name is checked before cleanliness.
    upper.back() = 'A';
    auto foreign = remove_owned_fleet_workspace_at(project(), upper, made.path, head, false);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "Refusing to remove a workspace not owned by Fleet integration.");

    // A branch that moved since it was minted is not the workspace that was attested.
    fs::remove(fs::path(made.path) / "generated.txt");
    // An empty commit moves the branch without touching a file, leaving the head as the only
    // mismatch.
    git_in(made.path, {"commit", "-q", "--allow-empty", "-m", "moved"});
    auto moved = remove_owned_fleet_workspace_at(project(), made.branch, made.path, head, false);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Refusing to remove a Fleet workspace whose exact ownership identity changed.");
    EXPECT_TRUE(fs::exists(made.path));
    EXPECT_NE(owned_branches(), "");
}

TEST_F(FleetWorkspaceTest, RemovalOfAnAbsentCheckoutFinishesOnlyWithTheAttestedBranch) {
    auto const head = head_of(project());
    // This supplies a second real commit for the row that moves the branch, while head keeps the
    // earlier one.
    repo->git({"commit", "-q", "--allow-empty", "-m", "elsewhere"});
    auto const elsewhere = head_of(project());
    struct Case {
        char const* name;
        bool prune;          // drop the registration after deleting the directory
        bool move_branch;    // point the branch at another commit
        bool delete_branch;  // the branch is already gone
        std::string error;   // empty: the removal succeeds
    };
    Case const cases[] = {
        {"pruned, branch at the attested head", true, false, false, ""},
        {"pruned, branch already gone", true, false, true, ""},
        {"pruned, branch moved", true, true, false,
         "Refusing to delete a Fleet integration branch whose HEAD changed (expected " + head + ", found " + elsewhere +
             ")."},
        {"still registered", false, false, false,
         "Refusing absent-path recovery while the minted Fleet workspace is still registered."},
    };
    for (auto const& c : cases) {
        // The project is now one commit past head, and the creation call used in the other tests
        // refuses a project that has moved, so this one takes the commit directly.
        auto made = create_fleet_integration_workspace_at_commit(project(), head);
        ASSERT_TRUE(made) << made.error();
        // Deleting the directory by hand leaves git's registration in place until a prune, which
        // is the state the last row tests.
        fs::remove_all(made->path);
        if (c.prune) repo->git({"worktree", "prune"});
        if (c.move_branch) repo->git({"update-ref", "refs/heads/" + made->branch, elsewhere});
        if (c.delete_branch) repo->git({"update-ref", "-d", "refs/heads/" + made->branch});
        auto removed = remove_owned_fleet_workspace_at(project(), made->branch, made->path, head, false);
        if (c.error.empty()) {
            ASSERT_TRUE(removed) << c.name << ": " << removed.error();
            EXPECT_EQ(repo->try_git({"rev-parse", "--verify", "-q", "refs/heads/" + made->branch}).code, 1) << c.name;
        } else {
            ASSERT_FALSE(removed) << c.name;
            EXPECT_EQ(removed.error(), c.error) << c.name;
            // A refusal must keep the branch, since it may hold the only reference to its commits.
            EXPECT_EQ(repo->try_git({"rev-parse", "--verify", "-q", "refs/heads/" + made->branch}).code, 0) << c.name;
        }
        // Pruning comes first because git will not delete a branch that a registered worktree
        // still has checked out. The deletion may fail, as the branch is already gone in the rows
        // that succeed.
        repo->git({"worktree", "prune"});
        repo->try_git({"branch", "-D", made->branch});
    }
}

}  // namespace
}  // namespace ravel::fleet
