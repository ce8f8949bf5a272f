/*
 * Runs force pushes against a real bare repository in two stages, and checks the facts handed from
 * one to the other. Preparation refreshes the remote branch and returns a proof that names the
 * local commit, the remote commit, the configuration and the confirmation to type. The push takes
 * that proof back, checks it again and replaces the remote branch if it still holds the commit
 * named there. Most tests here alter the proof, the clock or a repository between the two stages,
 * then read the bare repository to see whether its branch moved.
 */
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "expert_fixture.h"
#include "git_expert/force_push.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"

namespace ravel::git_expert {
namespace {

using test::error_of;

// Each test starts with a published main: add_origin runs after the base set-up and its result is
// kept as the bare repository to inspect.
struct ForcePushTest : test::ExpertFixture {
    std::filesystem::path bare;
    void SetUp() override {
        ExpertFixture::SetUp();
        bare = add_origin();
    }
    // Read anew at each call, so the configuration proof passed to a preparation is current and a
    // refusal there has another cause.
    RemoteConfigProof listed() { return remote_list_consistent(path).value().proof; }
    // Takes the branch tip at the time of the call. After an amend it must be called again to name
    // the new commit.
    ExpertRefTarget local(std::string const& name) {
        return {ExpertRefKind::LocalBranch, name, repo.git({"rev-parse", "refs/heads/" + name})};
    }
};

TEST_F(ForcePushTest, PreparationPinsTheLocalAndRemoteCommits) {
    // Amending replaces the published commit, so local main and origin/main now differ and a plain
    // push would not be a fast-forward.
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

    // With origin/HEAD pointing at main, the same preparation now reports the branch as protected.
    repo.git({"remote", "set-head", "origin", "main"});
    auto protected_ = prepare_force_push(path, "origin", local("main"), listed(), allow());
    ASSERT_TRUE(protected_);
    EXPECT_TRUE(protected_->protected_branch);  // flagged, not refused
}

TEST_F(ForcePushTest, OnlyTheCheckedOutBranchAtItsReviewedCommit) {
    // The new branch sits on the same commit as main and is still refused, so matching the commit
    // id is not enough: the branch itself must be checked out.
    repo.git({"branch", "other"});
    auto not_current = error_of(prepare_force_push(path, "origin", local("other"), listed(), allow()));
    EXPECT_EQ(not_current.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(not_current.message, "Check out the reviewed local branch before preparing its force push.");
    EXPECT_EQ(not_current.raw, "force push is limited to the current exact HEAD");

    auto tag = local("main");
    // Name and id still fit main; the kind alone causes the refusal.
    tag.kind = ExpertRefKind::Tag;
    EXPECT_EQ(error_of(prepare_force_push(path, "origin", tag, listed(), allow())).message,
              "Choose a local branch to force push.");

    // An untracked file is enough to count as a local change. It is removed afterwards so that the
    // next cases reach their own checks.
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

struct ForcePushWithLeaseTest : ForcePushTest {
    std::string remote_before;
    /// The local main rewritten, and a proof prepared for pushing it.
    ForcePushProof rewritten_and_prepared() {
        remote_before = head();
        repo.git({"commit", "-q", "--amend", "-m", "rewritten"});
        auto prepared = prepare_force_push(path, "origin", local("main"), listed(), allow());
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
        return prepared ? *prepared : ForcePushProof{};
    }
    // Reads the bare repository itself, not the tracking ref of the checkout, which could be out
    // of date.
    std::string remote_main() const { return test::GitRepo(bare, false).git({"rev-parse", "main"}); }
    // A clock that stands still at the given time, so the age of a proof is exact and does not
    // depend on how fast the test runs.
    static MillisClock at(std::int64_t millis) {
        return [millis] { return millis; };
    }
};

TEST_F(ForcePushWithLeaseTest, ThePushReplacesExactlyTheLeasedRemoteCommit) {
    auto proof = rewritten_and_prepared();
    auto pushed = force_push_with_lease(path, proof, "FORCE PUSH origin/main", allow());
    ASSERT_TRUE(pushed) << pushed.error().message << " " << pushed.error().raw;
    EXPECT_EQ(pushed->message, "Updated 'origin/main' with force-with-lease.");
    EXPECT_EQ(pushed->remote_name, "origin");
    EXPECT_EQ(pushed->branch, "main");
    EXPECT_EQ(pushed->pushed_sha, head());
    EXPECT_EQ(pushed->previous_remote_sha, remote_before);
    EXPECT_EQ(pushed->proof, this->proof());
    EXPECT_EQ(remote_main(), head());

    // The lease is spent: the remote no longer holds the reviewed commit.
    auto again = error_of(force_push_with_lease(path, proof, "FORCE PUSH origin/main", allow()));
    EXPECT_EQ(again.kind, GitErrorKind::NonFastForward);
    // The first push left the remote at the local commit, so the second call finds that commit
    // where the proof still names the old one.
    EXPECT_EQ(again.raw, "expected " + remote_before + ", found " + head());
}

// The user commits on the branch in a terminal right before git pushes:
// the reviewed commit is what reaches the remote, the new one stays local.
TEST_F(ForcePushWithLeaseTest, ACommitMadeJustBeforeThePushStaysLocal) {
    auto const proof = rewritten_and_prepared();
    // The commit is made when git is called with these arguments, which is after the proof has
    // been checked again.
    test::GitInterposer user(dir / "interposer",
                             {{"push --porcelain",
                               test::user_git(path, "commit -q --allow-empty -m unreviewed"), ""}});
    auto pushed = force_push_with_lease(path, proof, "FORCE PUSH origin/main", allow());
    ASSERT_TRUE(pushed) << pushed.error().message << " " << pushed.error().raw;
    // This holds because the push names the commit id as its source, not the branch. Naming the
    // branch would send whatever it points to when git runs.
    EXPECT_EQ(remote_main(), proof.local_sha);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "main"}), "unreviewed");
}

TEST_F(ForcePushWithLeaseTest, TheLeaseWindowAndTheTypedConfirmation) {
    auto const proof = rewritten_and_prepared();
    std::string const lease = "The force-push lease changed after it was reviewed. Refresh Git and try again.";
    std::string const confirm = "Type 'FORCE PUSH origin/main' exactly to confirm the force push.";
    struct Case {
        std::int64_t clock_offset_ms;  ///< the clock, relative to the preparation
        std::string typed;
        std::string message;
    };
    // The limits are bracketed from both sides: an age of 119 s passes and 121 s does not, and a
    // preparation 4 s ahead of the clock passes while 6 s does not. The cases inside the window
    // carry a wrong confirmation on purpose, so reaching that message proves the age was accepted
    // without pushing anything. Case, a trailing space and a trailing newline each count as a
    // mismatch.
    Case const cases[] = {
        {121000, "FORCE PUSH origin/main", lease},
        {-6000, "FORCE PUSH origin/main", lease},
        {-4000, "force push origin/main", confirm},  // prepared 4 s ahead of the clock: still usable
        {119000, "FORCE PUSH origin/main ", confirm},
        {0, "FORCE PUSH origin/main\n", confirm},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.clock_offset_ms);
        auto e = error_of(force_push_with_lease(path, proof, c.typed, allow(), at(proof.prepared_at + c.clock_offset_ms)));
        EXPECT_EQ(e.message, c.message);
        if (c.message == confirm) {
            EXPECT_EQ(e.kind, GitErrorKind::InvalidName);
            EXPECT_EQ(e.raw, "force-push confirmation did not match");
        }
    }
    // A preparation time far in the past is refused without overflowing.
    auto ancient = proof;
    // With the clock at the largest value, the age would be 2^64 - 1 ms. That does not fit a
    // signed 64-bit integer, so a plain subtraction would be undefined behaviour.
    ancient.prepared_at = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(error_of(force_push_with_lease(path, ancient, proof.required_confirmation, allow(),
                                             at(std::numeric_limits<std::int64_t>::max())))
                  .message,
              lease);
    EXPECT_EQ(remote_main(), remote_before);
}

TEST_F(ForcePushWithLeaseTest, EveryFactOfTheProofIsProvenAgain) {
    auto const proof = rewritten_and_prepared();
    // Works on a copy, so each row differs from the valid proof in the one field it changes.
    auto edit = [&](auto change) {
        auto p = proof;
        change(p);
        return p;
    };
    struct Case {
        std::string_view label;
        ForcePushProof proof;
        GitErrorKind kind;
        std::string message;
    };
    auto stale = [](std::string_view what) {
        return fmt::format("The {} changed after it was reviewed. Refresh Git and try again.", what);
    };
    // Ids and names that are malformed give InvalidName, while well-formed values that no longer
    // match give StalePreview. The row for another local commit uses a real commit, the one before
    // the amend, so it passes the format check and fails on the branch tip.
    Case const cases[] = {
        {"another remote ref", edit([](auto& p) { p.remote_ref = "refs/heads/other"; }), GitErrorKind::StalePreview,
         stale("force-push target")},
        {"a malformed local id", edit([](auto& p) { p.local_sha = "abc"; }), GitErrorKind::InvalidName,
         "The selected commit id is invalid."},
        {"a malformed remote id", edit([](auto& p) { p.remote_sha = "zzzzzzz"; }), GitErrorKind::InvalidName,
         "The selected commit id is invalid."},
        {"an invalid remote name", edit([](auto& p) { p.remote_name = "-origin"; }), GitErrorKind::InvalidName,
         "The remote name is invalid."},
        {"another local commit", edit([&](auto& p) { p.local_sha = remote_before; }), GitErrorKind::StalePreview,
         stale("force-push source branch")},
        {"another configuration", edit([](auto& p) { p.config_sha256 = std::string(64, '0'); }),
         GitErrorKind::StalePreview, stale("remote configuration")},
        {"a claimed protection", edit([](auto& p) { p.protected_branch = true; }), GitErrorKind::StalePreview,
         stale("protected-branch status and confirmation")},
        {"another confirmation", edit([](auto& p) { p.required_confirmation = "yes"; }), GitErrorKind::StalePreview,
         stale("protected-branch status and confirmation")},
        {"another state", edit([](auto& p) { p.state.working_tree_sha = "0"; }), GitErrorKind::StalePreview,
         stale("repository state")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The confirmation typed is the one in the altered proof. The row with "yes" therefore
        // agrees with itself and is still refused, which shows that the expected text is worked
        // out again and not taken from the proof.
        auto e = error_of(force_push_with_lease(path, c.proof, c.proof.required_confirmation, allow()));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(remote_main(), remote_before);
}

TEST_F(ForcePushWithLeaseTest, ARemoteThatMovedOrAProtectedBranchStopsThePush) {
    // Must come before the preparation, since the proof records the protection and a later change
    // would make it stale.
    repo.git({"remote", "set-head", "origin", "main"});
    auto const proof = rewritten_and_prepared();
    ASSERT_TRUE(proof.protected_branch);
    auto wrong = error_of(force_push_with_lease(path, proof, "FORCE PUSH origin/Main", allow()));
    // A wrong confirmation on a protected branch has its own kind; on an unprotected one it is
    // InvalidName.
    EXPECT_EQ(wrong.kind, GitErrorKind::ProtectedBranch);

    test::GitRepo other(dir / "other", false);
    other.git({"clone", "-q", bare.string(), "."});
    other.write("o.txt", "o\n");
    std::string const elsewhere = other.commit_all("elsewhere");
    other.git({"push", "-q", "origin", "main"});
    auto moved = error_of(force_push_with_lease(path, proof, proof.required_confirmation, allow()));
    EXPECT_EQ(moved.kind, GitErrorKind::NonFastForward);
    EXPECT_EQ(moved.message,
              "The remote branch moved after the lease was prepared. Refresh and review the new remote commit before "
              "trying again.");
    EXPECT_EQ(moved.raw, "expected " + remote_before + ", found " + elsewhere);
    // The commit pushed from the other clone survives the refused push.
    EXPECT_EQ(remote_main(), elsewhere);
}

TEST_F(ForcePushWithLeaseTest, TheRemoteIsAskedWhatItHoldsAfterThePush) {
    auto const proof = rewritten_and_prepared();
    // The server accepts the push, then points the branch elsewhere.
    auto hook = bare / "hooks" / "post-receive";
    // git runs post-receive once the refs are updated, so the push has already succeeded when the
    // hook sets the branch back to the old commit. Git's own success report is then not enough,
    // and the remote has to be read again.
    test::write_text(hook, "#!/bin/sh\ngit update-ref refs/heads/main " + remote_before + "\n");
    // git ignores a hook that is not executable.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    auto e = error_of(force_push_with_lease(path, proof, proof.required_confirmation, allow()));
    EXPECT_EQ(e.kind, GitErrorKind::StalePreview);
    EXPECT_EQ(e.message,
              "Git reported a successful push, but the remote branch does not point to the reviewed local commit.");
    EXPECT_EQ(e.raw, "expected " + head() + ", found " + remote_before);
}

TEST(ForcePushArgs, LeaseOnTheReviewedRemoteCommit) {
    // Mind the order of the arguments: the second is the commit to push, the fourth the one the
    // remote must still hold. Giving the expected id in the lease keeps git from falling back on
    // the tracking ref, which any fetch may move.
    EXPECT_EQ(force_push_args("origin", "def5678", "refs/heads/main", "abc1234"),
              (std::vector<std::string>{"push", "--porcelain", "--force-with-lease=refs/heads/main:abc1234", "origin",
                                        "def5678:refs/heads/main"}));
    EXPECT_EQ(force_confirmation("up", "feat/x"), "FORCE PUSH up/feat/x");
}

}  // namespace
}  // namespace ravel::git_expert
