/*
 * Exercises the checks that stand between a checkout and its removal: who asked for the cleanup,
 * lasting exclusions, ignored content, symbolic links, uncommitted work and whether the commits
 * are integrated elsewhere. The tests build the state in real repositories and call each rule
 * directly. Where a rule cannot inspect what it was given, the tests expect an error or the answer
 * that keeps the files. Several tests add one obstacle at a time to the same checkout, so the
 * order of their steps matters.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "worktree/cleanup_rules.h"
#include "worktree_fixture.h"

namespace ravel::worktree {
namespace {

using test::LogCapture;
using test::write_text;

struct CleanupRulesTest : test::WorktreeFixture {};

TEST_F(CleanupRulesTest, KeepRulesUnderBothAuthorities) {
    auto wt = checkout("s1");
    {
        LogCapture log;
        // Nothing is wrong with this fresh checkout: the authority alone makes the rule keep it,
        // as the same call with UserConfirmed shows below.
        EXPECT_TRUE(must_keep_checkout(wt, CleanupAuthority::Automatic));
        EXPECT_TRUE(log.contains("kept fail-closed (Automatic): Automatic checkout cleanup requires complete descendant "
                                 "containment on this platform."));
    }
    EXPECT_FALSE(must_keep_checkout(wt, CleanupAuthority::UserConfirmed));

    // A ".ravelthorn" directory alone passes; its "browser-proof" entry keeps.
    std::filesystem::create_directories(wt / ".ravelthorn");
    EXPECT_FALSE(must_keep_checkout(wt, CleanupAuthority::UserConfirmed));
    write_text(wt / ".ravelthorn" / "browser-proof", "x");
    EXPECT_TRUE(must_keep_checkout(wt, CleanupAuthority::UserConfirmed));
    std::filesystem::remove_all(wt / ".ravelthorn");

    // The exclusion marker is permanent; a second call only confirms it.
    ASSERT_TRUE(mark_worktree_cleanup_hazard(wt, "integrated terminal"));
    // The .ravelthorn directory was removed above, so from here on the marker is the only reason
    // left to keep the checkout.
    ASSERT_TRUE(mark_worktree_cleanup_hazard(wt, "integrated terminal"));
    // The marker lives in git's administrative directory for the linked checkout, outside the work
    // tree, so it does not show up as a file of the user's.
    auto admin = canonical_linked_worktree_git_admin_dir(wt);
    ASSERT_TRUE(admin) << admin.error();
    // One line after two calls: the second neither fails nor appends.
    EXPECT_EQ(test::read_text(*admin / "ravelthorn-cleanup-hazard-v1"), "ravelthorn-cleanup-hazard-v1\n");
    LogCapture log;
    // Even the user's confirmation does not override the marker.
    EXPECT_TRUE(must_keep_checkout(wt, CleanupAuthority::UserConfirmed));
    EXPECT_TRUE(log.contains("This checkout has a permanent active-writer cleanup exclusion."));

    // Outside the managed roots and the primary checkout are never eligible.
    EXPECT_TRUE(canonical_linked_worktree_git_admin_dir(project()).error().starts_with(
        "The checkout is outside the managed Ravelthorn worktree roots"));
    EXPECT_TRUE(must_keep_checkout(project(), CleanupAuthority::UserConfirmed));
    // Placed under the managed root on purpose, so it gets past the location check and is refused
    // for being a primary checkout.
    test::GitRepo primary(root / "main-like");
    primary.commit_all("x");
    EXPECT_EQ(canonical_linked_worktree_git_admin_dir(primary.path()).error(),
              "The primary checkout is never eligible for managed cleanup.");
}

TEST_F(CleanupRulesTest, IgnoredContentMustBeRegenerable) {
    auto wt = checkout("s1");
    auto plan = regenerable_artifact_plan(project(), wt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->artifacts.empty());

    // With a tracked file in pkg, the directory itself is no ignored content and only the
    // node_modules below it is.
    write_text(wt / "pkg" / "index.js", "tracked");
    git_in(wt, {"add", "pkg/index.js"});
    git_in(wt, {"commit", "-q", "-m", "pkg"});
    write_text(wt / "dist" / "bundle.js", "x");
    write_text(wt / "pkg" / "node_modules" / "m" / "i.js", "x");
    plan = regenerable_artifact_plan(project(), wt);
    ASSERT_TRUE(plan) << plan.error();
    // The plan names the topmost artifact directory relative to the checkout, not the files in it:
    // dist/bundle.js is listed as dist.
    EXPECT_EQ(plan->artifacts, (std::vector<std::string>{"dist", "pkg/node_modules"}));

    // An ignored build directory of another name is not proven regenerable.
    write_text(wt / "build" / "out.o", "x");
    // One unproven entry fails the whole plan, although dist and pkg/node_modules are still there
    // and would qualify.
    EXPECT_EQ(regenerable_artifact_plan(project(), wt).error(), "Ignored checkout content is not proven regenerable: build/");
}

TEST_F(CleanupRulesTest, SymbolicLinksMustBeTrackedOrManaged) {
    auto wt = checkout("s1");
    std::filesystem::create_symlink("a.txt", wt / "tracked-link");
    git_in(wt, {"add", "tracked-link"});
    git_in(wt, {"commit", "-q", "-m", "link"});
    // The link is committed, which makes it acceptable.
    EXPECT_TRUE(validate_checkout_reparse_points(project(), wt, wt));
    std::filesystem::create_directories(wt / "deep" / "er");
    // Untracked and two directories down, so the check has to descend to find it; the error gives
    // the path relative to the checkout.
    std::filesystem::create_symlink("/", wt / "deep" / "er" / "escape");
    EXPECT_EQ(validate_checkout_reparse_points(project(), wt, wt).error(),
              "Checkout contains an unowned symbolic link or reparse point: deep/er/escape");
}

TEST_F(CleanupRulesTest, CleanCheckAcceptsOnlyTheManagedDependencyLink) {
    // This directory and the package files must exist before checkout() runs, because the managed
    // link is made for the new checkout at that point.
    std::filesystem::create_directories(project() / "node_modules" / "dep");
    repo->write("package.json", "{}\n");
    repo->write("package-lock.json", "{}\n");
    repo->commit_all("deps");
    auto wt = checkout("s1");
    // Without the link, the clean answer below would prove nothing about accepting it.
    ASSERT_TRUE(std::filesystem::is_symlink(wt / "node_modules"));
    // Comparing the result itself with a bool also requires that it holds an answer: an error
    // equals neither true nor false.
    EXPECT_EQ(cleanup_worktree_is_clean(project(), wt, wt), true);
    write_text(wt / "new.txt", "x");
    EXPECT_EQ(cleanup_worktree_is_clean(project(), wt, wt), false);
    EXPECT_TRUE(cleanup_worktree_is_clean(project(), dir / "nowhere", dir / "nowhere").error().starts_with(
        "Could not inspect checkout status: "));
}

TEST_F(CleanupRulesTest, IntegrationAgainstHeadAndUpstream) {
    auto wt = checkout("s1");
    // A new checkout starts at the project's own HEAD, so it has nothing that is not integrated.
    EXPECT_TRUE(worktree_is_integrated(project(), wt).value());
    write_text(wt / "b.txt", "b");
    git_in(wt, {"add", "b.txt"});
    git_in(wt, {"commit", "-q", "-m", "b"});
    EXPECT_FALSE(worktree_is_integrated(project(), wt).value());
    // Text that looks like an option is taken as a commit name that is not integrated, not passed
    // to git as an option.
    EXPECT_FALSE(commit_is_integrated(project(), "--all").value());

    // Integrated through the upstream of the repository's branch.
    std::string tip = git_in(wt, {"rev-parse", "HEAD"});
    // Writes the remote-tracking ref by hand in place of a fetch. The project's HEAD still lacks
    // this commit, so a yes can come only through the upstream.
    git_in(project(), {"update-ref", "refs/remotes/origin/main", tip});
    git_in(project(), {"config", "remote.origin.url", project().string()});
    // Git needs this mapping to turn the configured refs/heads/main into refs/remotes/origin/main;
    // without it the branch has no usable upstream.
    git_in(project(), {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    git_in(project(), {"config", "branch.main.remote", "origin"});
    git_in(project(), {"config", "branch.main.merge", "refs/heads/main"});
    EXPECT_TRUE(worktree_is_integrated(project(), wt).value());

    // An upstream whose remote-tracking branch is gone (pruned once the
    // remote deleted it) is git's answer of no upstream: HEAD alone decides.
    git_in(project(), {"update-ref", "-d", "refs/remotes/origin/main"});
    auto without_upstream = worktree_is_integrated(project(), wt);
    ASSERT_TRUE(without_upstream) << without_upstream.error();
    EXPECT_FALSE(*without_upstream);
    EXPECT_TRUE(commit_is_integrated(project(), git_in(project(), {"rev-parse", "HEAD"})).value());
}

TEST_F(CleanupRulesTest, DirtyPathsCarryRealNames) {
    // Git quotes these names in its plain listing; each entry must carry the
    // name as it is on disk, and a rename stays one "old -> new" entry.
    test::GitRepo repo(root / "names");
    repo.write("old name.txt", "moved");
    repo.write("kept.txt", "kept");
    repo.commit_all("base");
    std::vector<std::string> const names = {"docs/caf\xc3\xa9.md", "say \"hi\".txt", "back\\slash.txt",
                                            "tab\there.txt", " leading.txt"};
    // Writing these first also creates docs, which git mv needs as an existing destination
    // directory.
    for (auto const& name : names) repo.write(name, "x");
    repo.git({"mv", "old name.txt", "docs/new name.txt"});
    repo.write("kept.txt", "changed");
    auto listed = workspace_dirty_paths(repo.path());
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> expected = {"old name.txt -> docs/new name.txt", "kept.txt"};
    expected.insert(expected.end(), names.begin(), names.end());
    // Both sides are sorted because the order of the listing is not what this test is about.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got = *listed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

TEST_F(CleanupRulesTest, SmallInspections) {
    auto wt = checkout("s1");
    EXPECT_EQ(workspace_dirty_paths(wt).value(), std::vector<std::string>{});
    write_text(wt / "a.txt", "changed");
    write_text(wt / "n.txt", "new");
    EXPECT_EQ(workspace_dirty_paths(wt).value(), (std::vector<std::string>{"a.txt", "n.txt"}));
    EXPECT_EQ(workspace_dirty_paths(dir / "data").error(), "The workspace is not a Git repository.");

    std::filesystem::create_directories(dir / "empty" / "a" / "b");
    // Nested directories alone do not count as files.
    EXPECT_FALSE(dir_contains_files(dir / "empty"));
    std::filesystem::create_symlink("/nowhere", dir / "empty" / "a" / "l");
    // The link's target does not exist, yet the link is an entry that would be lost, so it counts.
    EXPECT_TRUE(dir_contains_files(dir / "empty"));
    // A directory that is not there cannot be shown to be empty, and the answer is the cautious
    // one.
    EXPECT_TRUE(dir_contains_files(dir / "missing"));
}

}  // namespace
}  // namespace ravel::worktree
