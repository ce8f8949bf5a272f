/*
 * Pins the rules that decide where managed checkouts live and which paths count as managed. A
 * repository key becomes a fingerprint and a branch becomes a slug, and the two are joined under a
 * root. The fixture redirects HOME and the application's variables to a temporary directory, and
 * the tests then change the environment or settings.json between calls and expect the next call to
 * follow. The remaining tests cover the lifecycle lock and path comparison through symlinks.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {
namespace {

using test::TempDir;

TEST(WorktreePlacement, FingerprintAndSlug) {
    // The fingerprint is a directory name on disk, so the literal guards against a change that
    // would send existing repositories to new directories.
    EXPECT_EQ(repo_fingerprint("ABC"), "e71fa2190541574b");
    EXPECT_EQ(repo_fingerprint("abc"), "e71fa2190541574b");
    EXPECT_EQ(repo_fingerprint("\u00c9T\u00c9"), repo_fingerprint("\u00e9t\u00e9"));
    // Full lower-casing: the final sigma, and the dotted capital I as "i" and a combining dot.
    EXPECT_EQ(repo_fingerprint("ΟΔΗΓΟΣ"), repo_fingerprint("οδηγος"));
    EXPECT_EQ(repo_fingerprint("İzmir"), repo_fingerprint("i\u0307zmir"));
    EXPECT_NE(repo_fingerprint("İzmir"), repo_fingerprint("izmir"));
    // Characters other than ASCII letters, digits and hyphens each become one hyphen, outer
    // hyphens are trimmed, and an empty result becomes "wt". So "///" turns into "---", then
    // nothing, then "wt". Replacement is per character, not per byte: é takes two bytes in UTF-8
    // but gives "a-b", although "a--b" shows that runs are not collapsed.
    struct Case {
        char const* branch;
        char const* slug;
    } const cases[] = {{"zq/fix login", "zq-fix-login"}, {"zq/a.b", "zq-a-b"},       {"--x--", "x"},
                       {"///", "wt"},                    {"\u00e9\u00e8", "wt"},    {"a\u00e9b", "a-b"},
                       {"Feature_1", "Feature-1"},        {"a--b", "a--b"},        {"", "wt"}};
    for (auto const& c : cases) EXPECT_EQ(sanitize_branch_slug(c.branch), c.slug) << c.branch;
    EXPECT_EQ(worktree_path_under_root("/r", "ABC", "x/y"), std::filesystem::path("/r/e71fa2190541574b/x-y"));
}

struct RootsTest : ::testing::Test {
    TempDir dir;
    // Read when the fixture is constructed, before SetUp replaces HOME, so that TearDown can put
    // it back.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    void TearDown() override {
        ::setenv("HOME", saved_home.c_str(), 1);
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }
    void SetUp() override {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("RAVELTHORN_HOME");
        std::filesystem::create_directories(dir / "home");
    }
    void settings(std::string const& text) { test::write_text(dir / "data" / "settings.json", text); }
};

TEST_F(RootsTest, RootPrecedenceAndManagedTest) {
    std::filesystem::create_directories(dir / "iso" / "a");
    std::filesystem::create_directories(dir / "home" / ".ravelthorn" / "worktrees" / "b");
    settings(R"({"isolatedWorktreeRoot": ")" + (dir / "iso").string() + R"("})");
    // The configured root wins for new checkouts, but the default under HOME still counts as
    // managed and stays in the cleanup list, so checkouts already there are still recognised.
    EXPECT_EQ(worktrees_root_for(), dir / "iso");
    EXPECT_TRUE(is_under_any_ravelthorn_root(dir / "iso" / "a"));
    EXPECT_TRUE(is_under_any_ravelthorn_root(dir / "home" / ".ravelthorn" / "worktrees" / "b"));
    // Being managed requires the path to exist, which is why the directories are created first.
    EXPECT_FALSE(is_under_any_ravelthorn_root(dir / "iso" / "missing"));
    EXPECT_FALSE(is_under_any_ravelthorn_root(dir / "home"));
    EXPECT_EQ(git::worktree_lifecycle_lock_path(), dir / "home" / ".ravelthorn" / "worktree-lifecycle.lock");
    auto gc = worktree_roots_for_gc();
    EXPECT_EQ(gc, (std::vector<std::filesystem::path>{dir / "iso", dir / "home" / ".ravelthorn" / "worktrees"}));

    ::setenv("RAVELTHORN_HOME", (dir / "env").c_str(), 1);
    // RAVELTHORN_HOME replaces both the setting and the default, so the configured root stops
    // being managed while it is set.
    EXPECT_EQ(worktrees_root_for(), dir / "env" / "worktrees");
    EXPECT_FALSE(is_under_any_ravelthorn_root(dir / "iso" / "a"));
    EXPECT_EQ(worktree_roots_for_gc(), std::vector<std::filesystem::path>{dir / "env" / "worktrees"});
    ::unsetenv("RAVELTHORN_HOME");

    std::vector<std::filesystem::path> roots = {"/a/b"};
    // This and the next path are other spellings of /a/b and are dropped; only /a/c is added,
    // which makes two.
    push_unique_root(roots, "/a//b/");
    push_unique_root(roots, "/a/./b");
    push_unique_root(roots, "/a/c");
    EXPECT_EQ(roots.size(), 2u);
}

TEST_F(RootsTest, LifecycleGuardExcludesOtherHolders) {
    auto mutex = std::make_shared<WorktreeLifecycleMutex>();
    // The guard holds both the mutex and the lock file. Assigning an empty guard below must
    // release both.
    auto guard = acquire_worktree_lifecycle_guard(mutex);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_FALSE(mutex->try_lock());
    EXPECT_FALSE(FileLock::try_acquire(git::worktree_lifecycle_lock_path(), "x"));
    *guard = WorktreeLifecycleGuard{};
    EXPECT_TRUE(mutex->try_lock());
    EXPECT_TRUE(FileLock::try_acquire(git::worktree_lifecycle_lock_path(), "x"));
}

TEST_F(RootsTest, PathComparisons) {
    std::filesystem::create_directories(dir / "real" / "sub");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(same_checkout_path(dir / "link" / "sub", dir / "real" / "sub/"));
    // Both spellings lead to the same missing place, yet paths that do not exist never compare as
    // the same checkout.
    EXPECT_FALSE(same_checkout_path(dir / "link" / "none", dir / "real" / "none"));
    EXPECT_TRUE(path_is_under(dir / "real", dir / "real"));
    EXPECT_TRUE(path_is_under(dir / "link" / "sub", dir / "real"));
    EXPECT_FALSE(path_is_under(dir / "real" / "none", dir / "real"));
    // Symlinks are resolved in the part that exists, here link to real, and the missing x/y is
    // appended unchanged.
    EXPECT_EQ(resolve_path_with_missing_tail(dir / "link" / "x" / "y"), std::filesystem::canonical(dir / "real") / "x" / "y");
    // Overlap counts in both directions: first the root lies inside the project, then the project
    // lies inside the root, seen through the link.
    EXPECT_TRUE(worktree_root_overlaps_project(dir / "real" / "wt", dir / "real"));
    EXPECT_TRUE(worktree_root_overlaps_project(dir / "real", dir / "link" / "sub"));
    EXPECT_FALSE(worktree_root_overlaps_project(dir / "home" / "x" / "y", dir / "real"));
    EXPECT_EQ(comparable_worktree_registry_path(dir / "link" / "a" / "b"),
              (std::filesystem::canonical(dir / "real") / "a" / "b").string());
}

}  // namespace
}  // namespace ravel::worktree
