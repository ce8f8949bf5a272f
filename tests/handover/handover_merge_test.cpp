/*
 * Checks that a handover merge is built as Git objects alone, without touching the checkout, and
 * that it gives the same outcome through merge-tree --write-tree and through the legacy merge used
 * for an older git. The tests make two diverging branches, merge them by commit id, and compare
 * trees, parents or reported conflicts. Wrapper scripts and injected failures on the git command
 * decide which road is taken or where it breaks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/fs.h"
#include "handover/handover_merge.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace handover;

// A base branch and a source branch that either merge cleanly or overlap.
struct HandoverMergeTest : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    // Commit ids of the two branch tips, empty until build or the test itself fills them in.
    std::string base;
    std::string source;

    // Both branches start from the first commit, and main always rewrites a.txt. With overlapping
    // set, feature rewrites a.txt too and the merge conflicts; otherwise it rewrites b.txt, and a
    // clean merge takes one file from each side. main is left checked out at base.
    void build(bool overlapping) {
        repo.write("a.txt", "a\n");
        repo.write("b.txt", "b\n");
        repo.commit_all("first");
        repo.git({"switch", "-q", "-c", "feature"});
        repo.write(overlapping ? "a.txt" : "b.txt", "source\n");
        repo.commit_all("source");
        source = repo.git({"rev-parse", "HEAD"});
        repo.git({"switch", "-q", "main"});
        repo.write("a.txt", "base\n");
        repo.commit_all("base");
        base = repo.git({"rev-parse", "HEAD"});
    }

    // Runs body with a git on PATH whose merge-tree has no --write-tree mode.
    template <class F>
    void without_write_tree(F body) {
        auto shim = dir / "bin";
        std::filesystem::create_directories(shim);
        std::string const old_path = std::getenv("PATH");
        std::string git_path;
        // The real git is found by absolute path, because a wrapper that looked it up on PATH
        // would find itself and run itself again.
        for (auto const& d : {"/usr/bin", "/usr/local/bin", "/bin"})
            if (std::filesystem::exists(std::filesystem::path(d) / "git")) {
                git_path = std::string(d) + "/git";
                break;
            }
        // A failure here returns from this helper only, before PATH is changed and without running
        // body.
        ASSERT_FALSE(git_path.empty());
        // Any call with --write-tree among its arguments gets a usage text and status 129; other
        // calls go on to the real git with their arguments unchanged.
        write_text(shim / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --write-tree ] && { echo 'usage: git "
                                 "merge-tree' >&2; exit 129; }; done\nexec " + git_path + " \"$@\"\n");
        std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
        ::setenv("PATH", (shim.string() + ":" + old_path).c_str(), 1);
        // An ASSERT that fails inside the body's lambda returns from the lambda only, so PATH is
        // still put back afterwards.
        body();
        ::setenv("PATH", old_path.c_str(), 1);
    }
};

TEST_F(HandoverMergeTest, CleanMergeIsACommitOverBaseAndSource) {
    build(false);
    auto merged = build_handover_merge(repo.path(), "feature", source, "main", base);
    ASSERT_TRUE(merged) << merged.error().message << merged.error().raw;
    // rev-list prints the commit and then its parents in order, so base must be the first parent
    // and source the second.
    EXPECT_EQ(repo.git({"rev-list", "--parents", "-n", "1", merged->commit}), merged->commit + " " + base + " " + source);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", merged->commit}), "Merge handover feature into main");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), base) << "no ref moves";

    without_write_tree([&] {
        auto legacy = build_handover_merge_tree(repo.path(), source, base);
        ASSERT_TRUE(legacy) << legacy.error().message << legacy.error().raw;
        // A tree id is derived from its contents, so equal ids mean both roads produced the same
        // files.
        EXPECT_EQ(*legacy, merged->tree);
    });
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(HandoverMergeTest, OverlapsAreConflictsOnBothRoads) {
    build(true);
    std::string const message =
        "Some changes overlap. The base checkout was not changed; the source worktree and branch were kept.";
    auto merged = build_handover_merge(repo.path(), "feature", source, "main", base);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, git::GitErrorKind::MergeConflict);
    EXPECT_EQ(merged.error().message, message);
    EXPECT_EQ(merged.error().files, std::vector<std::string>{"a.txt"});
    without_write_tree([&] {
        // The legacy merge is called directly, so the conflict checked is its own report.
        auto legacy = legacy_handover_merge_tree(repo.path(), source, base);
        ASSERT_FALSE(legacy);
        EXPECT_EQ(legacy.error().message, message);
        EXPECT_EQ(legacy.error().files, std::vector<std::string>{"a.txt"});
    });
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), base);
}

// Overlapping names git quotes in a plain listing (or that a trim would
// change) are named as they stand, on both roads.
TEST_F(HandoverMergeTest, OverlapsNameTheirFilesAsTheyStand) {
    // Kept in sorted byte order: the merge-tree result is sorted before it is compared with this
    // list, while the legacy result is compared as it comes.
    std::vector<std::string> names = {" lead.txt", "caf\u00e9.txt", "quo\"te.txt", "tab\tx.txt", "trail.txt "};
    for (auto const& name : names) repo.write(name, "a\n");
    repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "feature"});
    for (auto const& name : names) repo.write(name, "source\n");
    repo.commit_all("source");
    source = repo.git({"rev-parse", "HEAD"});
    repo.git({"switch", "-q", "main"});
    for (auto const& name : names) repo.write(name, "base\n");
    repo.commit_all("base");
    base = repo.git({"rev-parse", "HEAD"});

    auto merged = build_handover_merge_tree(repo.path(), source, base);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, git::GitErrorKind::MergeConflict);
    auto files = merged.error().files;
    std::ranges::sort(files);
    EXPECT_EQ(files, names);
    without_write_tree([&] {
        auto legacy = legacy_handover_merge_tree(repo.path(), source, base);
        ASSERT_FALSE(legacy);
        EXPECT_EQ(legacy.error().files, names);
    });
}

// Only a merge-tree that answers with its usage (status 129) is an older git:
// one killed, cut short or out of memory gave no answer, and no legacy merge
// stands in for it; nor is a legacy merge killed part way a conflict.
TEST_F(HandoverMergeTest, AMergeTreeThatGaveNoAnswerIsNoOlderGit) {
    build(false);
    isolate_git_config();
    FailingGit failing(dir / "fake");
    for (auto how : {GitFailure::Killed, GitFailure::Cut, GitFailure::OutOfMemory}) {
        SCOPED_TRACE(failure_name(how));
        // The count is taken before each run, so the check for failed + 1 below proves that git
        // failed exactly once and the command was not retried.
        int const failed = failing.failures();
        failing.fail("merge-tree --write-tree", how);
        auto tree = build_handover_merge_tree(repo.path(), source, base);
        failing.clear();
        // No legacy merge stands in for the failed run.
        ASSERT_FALSE(tree) << *tree;
        EXPECT_EQ(tree.error().kind, git::GitErrorKind::Unknown);
        // Message and raw text are searched together, since the failed command may be named in
        // either.
        EXPECT_NE((tree.error().message + tree.error().raw).find("git merge-tree --write-tree"), std::string::npos)
            << tree.error().message;
        EXPECT_EQ(failing.failures(), failed + 1);
    }
    // Now the legacy road itself is cut, at its merge step; the error must be Unknown, as a
    // MergeConflict would blame the user's files for a killed process.
    failing.fail("merge-recursive", GitFailure::Killed);
    auto legacy = legacy_handover_merge_tree(repo.path(), source, base);
    failing.clear();
    ASSERT_FALSE(legacy) << *legacy;
    EXPECT_EQ(legacy.error().kind, git::GitErrorKind::Unknown);
    EXPECT_NE(legacy.error().message.find("git merge-recursive"), std::string::npos) << legacy.error().message;
    // None of the failed runs may leave changed, staged or stray files in the checkout.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace ravel::test
