/*
 * Builds one large repository, edits it without committing, and checks that the status, log, diff,
 * source-change and branch views agree on the same five files and single commit.
 */
#include <gtest/gtest.h>

#include "git/branch_graph.h"
#include "git/diff_view.h"
#include "git/log_view.h"
#include "git/source_changes.h"
#include "git/status_view.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

// One repository of 20,000 files serves every view (it is built once).
TEST(LargeRepository, ViewsOfTwentyThousandFiles) {
    test::TempDir dir;
    auto repo = test::make_large_repo(dir / "big");
    repo.write("d000/f000.txt", "changed\n");
    repo.write("d100/f050.txt", "changed\n");
    repo.write("d199/f099.txt", "changed\n");
    repo.write("new/one.txt", "1\n");
    repo.write("new/two.txt", "2\n");

    // Three overwritten files and two new ones make 5, so the files under new/ count singly, not
    // as one folder.
    auto status = get_git_status_blocking(repo.path()).value();
    EXPECT_EQ(status.uncommitted_changes, 5u);
    EXPECT_EQ(get_git_log(repo.path(), 50).value().size(), 1u);

    auto diff = get_git_diff(repo.path(), std::nullopt).value();
    EXPECT_EQ(diff.files, 5u);
    EXPECT_EQ(diff.added, 5u);
    // Only the three overwritten files can lose lines; the new ones add one each.
    EXPECT_EQ(diff.removed, 9u);
    // Without this, two absent ids would compare equal below.
    ASSERT_TRUE(diff.snapshot_sha);

    auto changes = collect_worktree_source_changes(repo.path());
    ASSERT_TRUE(changes) << changes.error();
    EXPECT_EQ(changes->total_count, 5u);
    EXPECT_EQ(changes->source_snapshot_sha, diff.snapshot_sha);

    auto graph = get_branch_graph(repo.path(), 100).value();
    EXPECT_EQ(graph.commits.size(), 1u);
    EXPECT_EQ(list_branches(repo.path()).value().size(), 1u);
}

}  // namespace
}  // namespace ravel::git
