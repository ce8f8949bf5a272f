/*
 * Checks how checkout paths are matched: by comparable form, by containment, by shared repository
 * and by the owners stored in the database. The tests use real directories, links and repositories
 * below the fixture's temporary directory, because several answers depend on what exists on disk.
 * The last test stores session rows and asks which of them still own a checkout.
 */
#include "session/checkout_identity.h"

#include "close_fixture.h"

namespace ravel::session::close_test {
namespace {

using CheckoutIdentityTest = CloseFixture;

TEST_F(CheckoutIdentityTest, SameCheckoutComparesComparableForms) {
    fs::path const base = dir / "wt";
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    std::string const b = base.string();
    struct Case {
        std::string a, b;
        bool same;
    };
    // The link points to a direct child of base, so "/link/.." is base whether it is resolved on
    // disk or in the text. A ".." after a missing folder yields no comparable form, so there even
    // a trailing slash makes two paths differ.
    Case const cases[] = {
        {b + "/real", b + "/real/", true},
        {b + "/real", b + "//real/.", true},
        {b + "/real", b + "/link", true},
        {b + "/missing/x", b + "/link/../missing/x", true},  // existing ancestor canonicalised
        {b + "/missing/x", b + "/missing/y", false},
        {b + "/gone/..", b + "/gone/..", true},  // no form: identical text only
        {b + "/gone/..", b + "/gone/../", false},
        {b + "/Real", b + "/real", false},  // letter case counts
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(same_worktree_path(c.a, c.b), c.same);
    }
    // The existing part is resolved through the link and the missing "new/leaf" is appended as
    // written. The expected side is canonical too, since the temporary directory may itself lie
    // behind a link.
    EXPECT_EQ(comparable_worktree_path(b + "/link/new/leaf"), fs::canonical(base / "real") / "new" / "leaf");
    EXPECT_FALSE(comparable_worktree_path(b + "/missing/.."));
}

TEST_F(CheckoutIdentityTest, WriterPathsAndScopes) {
    EXPECT_TRUE(path_is_within_exact_checkout("/w/checkout/sub", "/w/checkout"));
    EXPECT_TRUE(path_is_within_exact_checkout("/w/checkout/", "/w/checkout"));
    // Containment goes by whole path components: "checkout-2" begins with the same text but is a
    // sibling.
    EXPECT_FALSE(path_is_within_exact_checkout("/w/checkout-2", "/w/checkout"));
    EXPECT_FALSE(path_is_within_exact_checkout("/w", "/w/checkout"));

    fs::path const linked = checkout("linked");
    test::GitRepo other(dir / "other");
    other.commit_all("other");
    EXPECT_TRUE(paths_share_repository_or_scope(linked, project()));
    // No "sub" folder was created, so a path that does not exist yet still falls in the project's
    // scope.
    EXPECT_TRUE(paths_share_repository_or_scope(project() / "sub", project()));
    EXPECT_FALSE(paths_share_repository_or_scope(other.path(), project()));

    // A missing path comes back unchanged, an existing directory comes back canonical, and an
    // existing file is an error.
    EXPECT_EQ(writer_scope_comparison_path(dir / "nope"), dir / "nope");
    EXPECT_EQ(writer_scope_comparison_path(project()), fs::canonical(project()));
    test::write_text(dir / "file", "x");
    EXPECT_EQ(writer_scope_comparison_path(dir / "file"),
              std::unexpected("Repository writer path is not a directory: " + fs::canonical(dir / "file").string()));
    auto missing = canonical_existing_directory(dir / "nope");
    ASSERT_FALSE(missing);
    // Finding the text at position 0 makes this a prefix check, which leaves the system's own
    // message after it open.
    EXPECT_EQ(missing.error().rfind("Could not resolve repository writer path " + (dir / "nope").string() + ": ", 0),
              0u);
}

TEST_F(CheckoutIdentityTest, StoredOwnersCountOnlyOtherIsolatedRows) {
    fs::path const wt = dir / "wt" / "a";
    auto put = [&](std::string const& id, std::string const& status, std::string const& isolation) {
        PersistedSession row;
        row.id = id;
        row.project_path = "/p";
        row.status = status;
        row.isolation = isolation;
        // The trailing slash makes the stored text differ from wt, so a match needs a path
        // comparison. The fixture's store writes the path only for "worktree" rows, so the
        // "shared" row gets none.
        row.worktree_path = wt.string() + "/";
        row.branch = "b";
        store(row);
    };
    put("self", "idle", "worktree");
    put("closed", "closed", "worktree");
    put("errored", "errored", "worktree");
    put("shared", "idle", "shared");
    // With the last argument true, neither the closed nor the errored row counts as an owner; with
    // false, at least one of them does. Passing no session to leave out lets the idle "self" row
    // count.
    EXPECT_EQ(database_worktree_has_owner(*state->db, std::string("self"), wt, true), false);
    EXPECT_EQ(database_worktree_has_owner(*state->db, std::string("self"), wt, false), true);
    EXPECT_EQ(database_worktree_has_owner(*state->db, std::nullopt, wt, true), true);
    // A connected row of another session owns the checkout even under the stricter setting that
    // gave false above.
    put("other", "connected", "worktree");
    EXPECT_EQ(database_worktree_has_owner(*state->db, std::string("self"), wt, true), true);
}

}  // namespace
}  // namespace ravel::session::close_test
