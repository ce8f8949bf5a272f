/*
 * Runs preview, pull, push and publish against real git repositories on disk, with a bare
 * repository playing the server. The fixture leaves the checkout and the remote at the same
 * commit; a second clone then pushes to put the checkout behind, and local commits put it ahead.
 * The checkout learns of the other clone's commits only through a fetch or pull, so the order of
 * those steps decides what each call sees. Failures are told apart by error kind, and by message
 * or raw text where the wording matters.
 */
#include <gtest/gtest.h>

#include "git_write/git_write_fixture.h"
#include "git_write/remote_sync.h"
#include "git_write/undo.h"
#include "support/git_interposer.h"
#include "support/racing_user.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;

// A checkout that tracks a local bare remote, and a second clone to move it.
struct RemoteSync : GitWriteFixture {
    std::filesystem::path bare = dir / "remote.git";
    // Null until SetUp has cloned the remote, because its directory does not exist before then.
    std::unique_ptr<GitRepo> other;

    void SetUp() override {
        GitWriteFixture::SetUp();
        // The order matters: the push needs the bare repository, and the clone needs the pushed
        // commit to have a main branch to build on.
        run_git_in(dir / "", {"init", "-q", "--bare", "-b", "main", bare.string()});
        repo.git({"remote", "add", "origin", bare.string()});
        repo.git({"push", "-q", "-u", "origin", "main"});
        run_git_in(dir / "", {"clone", "-q", bare.string(), (dir / "other").string()});
        other = std::make_unique<GitRepo>(dir / "other", false);
    }
    // Moves the remote's main forward by one commit and leaves the checkout's origin/main stale.
    // The push is not forced, so it is refused if the remote already holds commits this clone
    // lacks.
    void push_from_other(std::string const& file) {
        other->write(file, "from the other clone\n");
        other->commit_all("other " + file);
        other->git({"push", "-q", "origin", "main"});
    }
};

TEST_F(RemoteSync, PreviewCountsAgainstTheLastFetch) {
    auto p = git_write::git_push_preview(path).value();
    EXPECT_TRUE(p.remote_exists);
    EXPECT_TRUE(p.has_upstream);
    EXPECT_EQ(p.upstream_name, "origin/main");
    EXPECT_EQ(p.remote_name, "origin");
    EXPECT_FALSE(p.last_fetch_at);
    repo.write("b.txt", "b\n");
    repo.commit_all("ahead");
    // Each side now has one commit the other lacks, so after the fetch the counts are 1 and 1, and
    // being behind is what makes a push rejectable.
    push_from_other("c.txt");
    repo.git({"fetch", "-q"});
    p = git_write::git_push_preview(path).value();
    EXPECT_EQ(p.ahead, 1u);
    EXPECT_EQ(p.behind, 1u);
    EXPECT_TRUE(p.would_reject);
    EXPECT_TRUE(p.last_fetch_at);
    // A path with no repository still yields a preview, one without a remote, and not an error.
    auto plain = git_write::git_push_preview(dir / "nowhere").value();
    EXPECT_FALSE(plain.remote_exists);
    EXPECT_FALSE(plain.remote_name);
}

// Whether a push would be refused is decided from git's two counts only: an
// answer that is not two counts is the preview's error, never "not behind".
TEST_F(RemoteSync, APreviewWhoseCountsDoNotReadAsTwoNumbersIsAnError) {
    push_from_other("c.txt");
    repo.git({"fetch", "-q"});
    // The fake answer exits with 0 and has a valid ahead count, so only reading the second field,
    // where the behind count belongs, can reveal the problem. The checkout really is one commit
    // behind here.
    GitInterposer interposed(dir / "git", {{"--left-right --count", "printf '0\\tmany\\n'; exit 0", ""}});
    auto const p = git_write::git_push_preview(path);
    ASSERT_FALSE(p) << "would_reject " << p->would_reject;
    EXPECT_EQ(p.error().kind, GitErrorKind::Unknown);
    EXPECT_TRUE(p.error().message.starts_with("git rev-list --left-right --count HEAD...@{upstream} answered "))
        << p.error().message;
}

TEST_F(RemoteSync, PullFastForwardsWithAnUndoAndPushIsRejectedWhenBehind) {
    push_from_other("c.txt");
    auto before = head();
    auto pulled = git_write::git_pull(path);
    ASSERT_TRUE(pulled) << pulled.error().message << " " << pulled.error().raw;
    EXPECT_EQ(pulled->message, "Pulled the latest upstream commits.");
    ASSERT_TRUE(pulled->undo);
    // The undo records both ends of the move: the commit to return to and the commit the pull
    // produced.
    EXPECT_EQ(pulled->undo->prev_sha, before);
    EXPECT_EQ(pulled->undo->expected_sha, pulled->new_sha);
    EXPECT_EQ(git_write::git_pull(path)->message, "Already up to date with the upstream branch.");
    ASSERT_TRUE(git_write::undo_git_op(path, *pulled->undo));
    EXPECT_EQ(head(), before);

    // The undo took the checkout back but the remote keeps its extra commit, so this commit makes
    // the two diverge and neither push nor pull can fast-forward.
    repo.write("mine.txt", "mine\n");
    repo.commit_all("mine");
    auto pushed = git_write::git_push(path);
    EXPECT_EQ(error_of(pushed).kind, GitErrorKind::NonFastForward);
    auto diverged = git_write::git_pull(path);
    EXPECT_EQ(error_of(diverged).kind, GitErrorKind::NonFastForward);
    // The branches still diverge, so this also shows that a dirty tree is reported ahead of
    // divergence, and that an untracked file counts as dirty.
    repo.write("dirty.txt", "d\n");
    auto dirty = error_of(git_write::git_pull(path));
    EXPECT_EQ(dirty.kind, GitErrorKind::DirtyTree);
    EXPECT_EQ(dirty.files, std::vector<std::string>{"dirty.txt"});
}

// The user switches to another branch that tracks the same upstream right
// before git pulls: git never fast-forwards that branch, the files it wrote
// go back to what the user's HEAD holds, and the answer says the branch
// changed.
TEST_F(RemoteSync, APullNeverMovesABranchTheUserSwitchedToJustBefore) {
    std::string const older = head();
    repo.write("b.txt", "b\n");
    repo.commit_all("main work");
    repo.git({"push", "-q", "origin", "main"});
    // Leaves main and side at the same older commit, both one behind origin/main. Either could
    // fast-forward cleanly, so git itself would not object to pulling into the wrong one.
    repo.git({"reset", "-q", "--hard", older});
    repo.git({"branch", "-q", "side", older});
    repo.git({"branch", "-q", "--set-upstream-to", "origin/main", "side"});
    GitInterposer user(dir / "interposer", {{"pull --ff-only", user_git(path, "switch -q side"), ""}});
    auto const e = error_of(git_write::git_pull(path));
    EXPECT_EQ(e.kind, GitErrorKind::StalePreview) << e.raw;
    EXPECT_EQ(e.message, "The current branch changed while pulling. Your checkout was kept; refresh and pull again.");
    EXPECT_EQ(branch(), "side");
    EXPECT_EQ(repo.git({"rev-parse", "side"}), older);
    EXPECT_EQ(repo.git({"rev-parse", "main"}), older);
    // Comparing commits alone would miss a branch that was moved and then put back; the reflog
    // would still hold the pull entry.
    EXPECT_EQ(repo.git({"log", "-g", "--format=%gs", "refs/heads/side"}).find("pull"), std::string::npos);
    EXPECT_EQ(status(), "");
}

TEST_F(RemoteSync, PublicationChoosesItsRemote) {
    repo.git({"switch", "-q", "-c", "feature"});
    EXPECT_EQ(error_of(git_write::git_push(path)).message, "This branch has no upstream branch. Publish it first.");
    auto published = git_write::publish_branch(path);
    ASSERT_TRUE(published) << published.error().raw;
    EXPECT_EQ(published->message, "Published branch \"feature\" to origin and set its upstream.");
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/feature");
    EXPECT_EQ(git_write::git_push(path)->message, "Pushed the branch to its upstream.");

    // Leaves two remotes, neither called origin, and a new branch without an upstream, so
    // publishing has no basis for a choice until remote.pushDefault names one.
    repo.git({"remote", "rename", "origin", "first"});
    repo.git({"remote", "add", "second", bare.string()});
    repo.git({"switch", "-q", "-c", "another"});
    EXPECT_EQ(error_of(git_write::publish_branch(path)).kind, GitErrorKind::NoUpstream);
    repo.git({"config", "remote.pushDefault", "second"});
    EXPECT_EQ(git_write::publish_branch(path)->message, "Published branch \"another\" to second and set its upstream.");
    // The branch's own pushRemote outranks remote.pushDefault, so this value is the one picked.
    // Passed on to git push it would be read as an option that runs a command; the missing file
    // shows that it did not run.
    repo.git({"config", "branch.another.pushRemote", "--receive-pack=touch pwned"});
    EXPECT_EQ(error_of(git_write::publish_branch(path)).raw, "the configured remote name looks like a git option");
    EXPECT_FALSE(std::filesystem::exists(path / "pwned"));
}

TEST_F(RemoteSync, AuthenticationFailuresAreTheirOwnKind) {
    // Git runs this script in place of ssh, so no network is needed. It must be executable, and it
    // fails with a refusal on stderr and status 255, as ssh does.
    auto fake_ssh = dir / "fake-ssh";
    write_text(fake_ssh, "#!/bin/sh\necho 'git@example.invalid: Permission denied (publickey).' >&2\nexit 255\n");
    std::filesystem::permissions(fake_ssh, std::filesystem::perms::owner_all);
    ::setenv("GIT_SSH_COMMAND", fake_ssh.c_str(), 1);
    repo.git({"remote", "set-url", "origin", "ssh://git@example.invalid/repo.git"});
    // All three results are gathered before any is checked, so the process-wide variable is
    // cleared first and does not reach later tests.
    auto pushed = git_write::git_push(path);
    auto pulled = git_write::git_pull(path);
    repo.git({"switch", "-q", "-c", "feature"});
    auto published = git_write::publish_branch(path);
    ::unsetenv("GIT_SSH_COMMAND");
    EXPECT_EQ(error_of(pushed).kind, GitErrorKind::Authentication);
    EXPECT_EQ(error_of(pulled).kind, GitErrorKind::Authentication);
    auto e = error_of(published);
    EXPECT_EQ(e.kind, GitErrorKind::Authentication);
    // The suggested command must carry the actual remote and branch, here origin and feature.
    EXPECT_NE(e.message.find("run `git push -u origin feature` in the Terminal"), std::string::npos);
    EXPECT_NE(e.raw.find("Permission denied (publickey)"), std::string::npos);
}

}  // namespace
}  // namespace ravel::test
