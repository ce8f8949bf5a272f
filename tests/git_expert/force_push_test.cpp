#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/force_push.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

struct ForcePushTest : test::ExpertFixture {
    std::filesystem::path bare;
    void SetUp() override {
        ExpertFixture::SetUp();
        bare = add_origin();
    }
    RemoteConfigProof listed() { return remote_list_consistent(path).value().proof; }
    ExpertRefTarget local(std::string const& name) {
        return {ExpertRefKind::LocalBranch, name, repo.git({"rev-parse", "refs/heads/" + name})};
    }
};

TEST_F(ForcePushTest, PreparationPinsTheLocalAndRemoteCommits) {
    repo.git({"commit", "-q", "--amend", "-m", "rewritten"});
    // The remote moved on without this checkout hearing of it.
    test::GitRepo other(dir / "other", false);
    other.git({"clone", "-q", bare.string(), "."});
    other.write("o.txt", "o\n");
    std::string const pushed_elsewhere = other.commit_all("elsewhere");
    other.git({"push", "-q", "origin", "main"});

    auto prepared = prepare_force_push(path, "origin", local("main"), listed(), allow());
    ASSERT_TRUE(prepared) << prepared.error().message << " " << prepared.error().raw;
    EXPECT_EQ(prepared->local_sha, head());
    EXPECT_EQ(prepared->remote_sha, pushed_elsewhere);
    EXPECT_EQ(repo.git({"rev-parse", "refs/remotes/origin/main"}), pushed_elsewhere);  // refreshed
    EXPECT_EQ(prepared->remote_ref, "refs/heads/main");
    EXPECT_EQ(prepared->required_confirmation, "FORCE PUSH origin/main");
    EXPECT_FALSE(prepared->protected_branch);
    EXPECT_GT(prepared->prepared_at, 0);

    repo.git({"remote", "set-head", "origin", "main"});
    auto protected_ = prepare_force_push(path, "origin", local("main"), listed(), allow());
    ASSERT_TRUE(protected_);
    EXPECT_TRUE(protected_->protected_branch);  // flagged, not refused
}

TEST_F(ForcePushTest, OnlyTheCheckedOutBranchAtItsReviewedCommit) {
    repo.git({"branch", "other"});
    auto not_current = error_of(prepare_force_push(path, "origin", local("other"), listed(), allow()));
    EXPECT_EQ(not_current.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(not_current.message, "Check out the reviewed local branch before preparing its force push.");
    EXPECT_EQ(not_current.raw, "force push is limited to the current exact HEAD");

    auto tag = local("main");
    tag.kind = ExpertRefKind::Tag;
    EXPECT_EQ(error_of(prepare_force_push(path, "origin", tag, listed(), allow())).message,
              "Choose a local branch to force push.");

    repo.write("dirty.txt", "x\n");
    EXPECT_EQ(error_of(prepare_force_push(path, "origin", local("main"), listed(), allow())).message,
              "Commit, stash, or discard local changes before preparing a force push.");
    std::filesystem::remove(path / "dirty.txt");

    auto missing = error_of(prepare_force_push(path, "upstream", local("main"), listed(), allow()));
    EXPECT_EQ(missing.kind, GitErrorKind::NoRemote);

    repo.git({"switch", "-q", "-c", "unpublished"});
    auto unknown_branch = error_of(prepare_force_push(path, "origin", local("unpublished"), listed(), allow()));
    EXPECT_EQ(unknown_branch.kind, GitErrorKind::Unknown);  // the fetch of a missing remote branch fails
    EXPECT_EQ(unknown_branch.message, "Couldn't refresh 'origin/unpublished' before preparing the force push.");
}

TEST(ForcePushArgs, LeaseOnTheReviewedRemoteCommit) {
    EXPECT_EQ(force_push_args("origin", "main", "refs/heads/main", "abc1234"),
              (std::vector<std::string>{"push", "--porcelain", "--force-with-lease=refs/heads/main:abc1234", "origin",
                                        "refs/heads/main:refs/heads/main"}));
    EXPECT_EQ(force_confirmation("up", "feat/x"), "FORCE PUSH up/feat/x");
}

}  // namespace
}  // namespace ravel::git_expert
