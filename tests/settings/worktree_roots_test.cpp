#include <stdlib.h>

#include <gtest/gtest.h>

#include "settings/worktree_roots.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

TEST(WorktreeRoots, NormalisedKeyAndUsable) {
    EXPECT_EQ(normalized_worktree_root(std::nullopt), std::nullopt);
    EXPECT_EQ(normalized_worktree_root("   "), std::nullopt);
    EXPECT_EQ(normalized_worktree_root(""), std::nullopt);
    EXPECT_EQ(normalized_worktree_root("  /Users/me/wt/ \t"), "/Users/me/wt/");

    struct Case {
        char const* root;
        char const* key;
        bool usable;
    };
    Case const cases[] = {
        {"/data/wt/", "/data/wt", true}, {"/data/wt", "/data/wt", true},   {"/data/wt//", "/data/wt", true},
        {"\\x\\wt", "/x/wt", false},     {"/x/wt\\", "/x/wt", true},       {"/", "", false},
        {"//", "", false},               {"/.", "/.", false},              {"/..", "/..", true},
        {"relative/dir", "relative/dir", false}, {"/Data/WT", "/Data/WT", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(worktree_root_key(c.root), c.key);
        EXPECT_EQ(is_usable_worktree_root(c.root), c.usable);
    }
}

struct WorktreeMergeTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path file = dir / "settings.json";
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    AppSettings with_roots(std::optional<std::string> isolated, std::vector<std::string> managed) {
        AppSettings s = AppSettings::record_default();
        s.isolated_worktree_root = std::move(isolated);
        s.managed_worktree_roots = std::move(managed);
        return s;
    }
};

TEST_F(WorktreeMergeTest, MergeRule) {
    std::string a = (dir / "a").string();
    std::string b = (dir / "b" / "deep").string();

    // A root sent with blanks and a trailing slash is stored trimmed, slash kept.
    AppSettings in = with_roots("  " + a + "/  ", {});
    ASSERT_TRUE(merge_worktree_roots(AppSettings::record_default(), in));
    EXPECT_EQ(in.isolated_worktree_root, a + "/");
    EXPECT_TRUE(std::filesystem::is_directory(a));
    EXPECT_TRUE(in.managed_worktree_roots.empty());

    // The same root without the slash is the same root: nothing created, nothing added.
    std::filesystem::remove(a);
    AppSettings same = with_roots(a, {});
    ASSERT_TRUE(merge_worktree_roots(with_roots(a + "/", {}), same));
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(same.managed_worktree_roots.empty());

    // Moving from A to B creates B (with parents) and appends A; back again swaps them.
    AppSettings to_b = with_roots(b, {});
    ASSERT_TRUE(merge_worktree_roots(with_roots(a, {}), to_b));
    EXPECT_TRUE(std::filesystem::is_directory(b));
    EXPECT_EQ(to_b.managed_worktree_roots, std::vector<std::string>{a});
    AppSettings back = with_roots(a, {});
    ASSERT_TRUE(merge_worktree_roots(to_b, back));
    EXPECT_EQ(back.isolated_worktree_root, a);
    EXPECT_EQ(back.managed_worktree_roots, std::vector<std::string>{b});

    // Clearing the root keeps it among the managed roots and creates nothing.
    AppSettings cleared = with_roots("   ", {});
    ASSERT_TRUE(merge_worktree_roots(with_roots(a, {"/m1"}), cleared));
    EXPECT_EQ(cleared.isolated_worktree_root, std::nullopt);
    EXPECT_EQ(cleared.managed_worktree_roots, (std::vector<std::string>{"/m1", a}));

    // Stored first, then sent; unusable and repeated entries dropped; the
    // isolated root's key never among the managed roots; a stored entry left
    // out of the sent list stays.
    AppSettings messy = with_roots(a, {"/x/wt", "/x/wt/", "\\x\\wt", "relative", "/", "  ", a + "/", "/y"});
    ASSERT_TRUE(merge_worktree_roots(with_roots(a, {"/stored"}), messy));
    EXPECT_EQ(messy.managed_worktree_roots, (std::vector<std::string>{"/stored", "/x/wt", "/y"}));

    for (char const* bad : {"relative/dir", "/", "//"}) {
        SCOPED_TRACE(bad);
        AppSettings refused = with_roots(bad, {});
        EXPECT_EQ(merge_worktree_roots(AppSettings::record_default(), refused).error(),
                  "The isolated workspace location must be an absolute, dedicated directory");
    }
    test::write_text(dir / "file", "x");
    AppSettings blocked = with_roots((dir / "file" / "sub").string(), {});
    EXPECT_EQ(merge_worktree_roots(AppSettings::record_default(), blocked).error(),
              "Could not create isolated workspace location '" + (dir / "file" / "sub").string() +
                  "': Not a directory (os error 20)");
}

TEST_F(WorktreeMergeTest, StorageRootsAreTrimmedAndFiltered) {
    test::write_text(file, R"({"isolatedWorktreeRoot": "  /iso  ", "managedWorktreeRoots": ["/m1", "relative", "/", "/m2"],
                 "other": 1})");
    auto [iso, managed] = worktree_storage_roots();
    EXPECT_EQ(iso, std::filesystem::path("/iso"));
    EXPECT_EQ(managed, (std::vector<std::filesystem::path>{"/m1", "/m2"}));
    for (char const* bad : {R"({"isolatedWorktreeRoot": "rel"})", R"({"isolatedWorktreeRoot": "/"})",
                            R"({"isolatedWorktreeRoot": "   "})", "not json", R"({"managedWorktreeRoots": 5})"}) {
        test::write_text(file, bad);
        EXPECT_FALSE(worktree_storage_roots().first) << bad;
    }
}

TEST_F(WorktreeMergeTest, LockFreeReadersAndTheSupervisedCache) {
    reset_supervised_git_cache();
    // No file: nothing, and the switch is off until a write resets the cache.
    auto [none, empty] = worktree_storage_roots();
    EXPECT_FALSE(none);
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(supervised_git_integration_enabled());
    test::write_text(file, R"({"supervisedGitIntegration":true})");
    EXPECT_FALSE(supervised_git_integration_enabled());  // still cached

    AppSettings s = AppSettings::record_default();
    s.supervised_git_integration = true;
    s.isolated_worktree_root = (dir / "iso").string();
    s.managed_worktree_roots = {"/m/one", "/m/two"};
    ASSERT_TRUE(update_settings_at_path(file, s));
    EXPECT_TRUE(supervised_git_integration_enabled());
    auto [iso, managed] = worktree_storage_roots();
    EXPECT_EQ(iso, dir / "iso");
    EXPECT_EQ(managed, (std::vector<std::filesystem::path>{"/m/one", "/m/two"}));

    // Values in the file that are not usable are skipped by the reader.
    test::write_text(file, R"({"isolatedWorktreeRoot":"  rel ","managedWorktreeRoots":["/","/ok","x"],"other":1})");
    auto [iso2, managed2] = worktree_storage_roots();
    EXPECT_FALSE(iso2);
    EXPECT_EQ(managed2, std::vector<std::filesystem::path>{"/ok"});

    // A broken worktree key gives nothing and does not disturb the switch.
    test::write_text(file, R"({"managedWorktreeRoots":"nope","supervisedGitIntegration":true})");
    reset_supervised_git_cache();
    EXPECT_TRUE(worktree_storage_roots().second.empty());
    EXPECT_TRUE(supervised_git_integration_enabled());
    // A switch that cannot be read is unknown, never off: it counts as on so
    // that the guards behind it are asked (and refuse).
    test::write_text(file, R"({"supervisedGitIntegration":1})");
    reset_supervised_git_cache();
    EXPECT_FALSE(read_supervised_git_integration_switch());
    EXPECT_TRUE(supervised_git_integration_enabled());
    reset_supervised_git_cache();
}

}  // namespace
}  // namespace ravel
