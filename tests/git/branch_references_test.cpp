/*
 * Checks that reads about branches keep three outcomes apart: a value, an absence that git itself
 * reported, and a run of git that gave no answer. The fixture builds a small repository whose refs
 * and config cover the first two. Each test first reads it with the real git, then makes chosen
 * commands fail and repeats such reads, expecting an error instead of a value or an absence. The
 * failures are set per command text, so the match strings must fit the commands the readers run.
 */
#include "git/branch_references.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::FailingGit;
using test::GitFailure;
using test::GitRepo;
using test::TempDir;

// A repository on main with one commit, a branch "side", a remote whose HEAD
// names main, and side's remote configured as ".".
struct BranchReferences : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "r"};
    std::string head;

    void SetUp() override {
        // The commit has to come first: side needs a commit to point at, and head supplies the id
        // for the remote-tracking ref.
        repo.write("a.txt", "a\n");
        head = repo.commit_all("one");
        repo.git({"branch", "side"});
        // Writing the refs directly gives the repository a remote default branch without a second
        // repository or a fetch.
        repo.git({"update-ref", "refs/remotes/origin/main", head});
        repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
        // Git uses "." for the repository itself, so side has a remote setting but no real remote,
        // and branch_remote is expected to give none.
        repo.git({"config", "branch.side.remote", "."});
        repo.git({"config", "branch.main.remote", "origin"});
    }
};

// What git answers with a status other than 0 is an answer only where the
// reader names it: an absence is git's own, and a run that gave no answer
// is never one.
TEST_F(BranchReferences, AnAbsenceIsOnlyGitsOwnAndAFailedRunIsNoAnswer) {
    GitRepo unborn(dir / "unborn");
    // Folds the three outcomes into one string, so a failed run can never compare equal to
    // "(none)".
    auto const text = [](GitRead<std::optional<std::string>> const& r) {
        return r ? r->value_or("(none)") : "no answer: " + r.error().why();
    };
    EXPECT_EQ(text(read_head_commit(repo.path())), head);
    EXPECT_EQ(text(read_head_commit(unborn.path())), "(none)");
    EXPECT_EQ(text(read_checked_out_branch(repo.path())), "main");
    EXPECT_EQ(text(exact_local_branch_sha(repo.path(), "side")), head);
    EXPECT_EQ(text(exact_local_branch_sha(repo.path(), "gone")), "(none)");
    EXPECT_EQ(text(branch_remote(repo.path(), "main")), "origin");
    EXPECT_EQ(text(branch_remote(repo.path(), "side")), "(none)");
    EXPECT_EQ(text(branch_remote(repo.path(), "gone")), "(none)");
    EXPECT_EQ(read_is_remote_default_branch(repo.path(), "main").value(), true);
    EXPECT_EQ(read_is_remote_default_branch(repo.path(), "origin/main").value(), false);
    EXPECT_EQ(strict_is_ancestor(repo.path(), head, head).value(), true);
    // No commit has this id, so the question cannot be decided. The result must be an error, since
    // a plain false would say that git had compared two commits.
    EXPECT_FALSE(strict_is_ancestor(repo.path(), std::string(40, '1'), head)) << "status 128 is no answer";
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(text(read_checked_out_branch(repo.path())), "(none)");
    repo.git({"checkout", "-q", "main"});

    // Created after the reads above, which need git's real answers.
    FailingGit failing(dir / "fake");
    struct Case {
        char const* match;
        GitFailure how;
        std::function<std::string()> read;
    };
    Case const cases[] = {
        {"rev-parse --verify --quiet HEAD", GitFailure::Killed, [&] { return text(read_head_commit(repo.path())); }},
        {"symbolic-ref -q HEAD", GitFailure::OutOfMemory, [&] { return text(read_checked_out_branch(repo.path())); }},
        {"refs/heads/gone", GitFailure::CannotLoad, [&] { return text(exact_local_branch_sha(repo.path(), "gone")); }},
        {"branch.side.remote", GitFailure::Segfault, [&] { return text(branch_remote(repo.path(), "side")); }},
        {"for-each-ref", GitFailure::Cut,
         [&] {
             auto r = read_is_remote_default_branch(repo.path(), "main");
             return r ? std::string(*r ? "true" : "false") : "no answer: " + r.error().why();
         }},
        {"worktree list", GitFailure::Killed,
         [&] { return text(read_branch_worktree_holder(repo.path(), "side")); }},
    };
    // Each failure is set just before its read. The branch "gone" shows the point best: it is
    // truly absent and read as "(none)" above, yet with its lookup failing the result must be "no
    // answer".
    for (auto const& c : cases) {
        SCOPED_TRACE(c.match);
        failing.fail(c.match, c.how);
        EXPECT_TRUE(c.read().starts_with("no answer: git ")) << c.read();
    }
}

// A branch whose protection could not be read is never taken for one that
// is not protected: the guards' reads answer the run that gave no answer.
TEST_F(BranchReferences, AnUnreadProtectionIsNoAnswer) {
    // The baseline: with git working, side reads as a success holding no reason. The failed read
    // below must differ from this, or a guard would let the branch through as unprotected.
    auto const unprotected = read_protected_branch_reason(repo.path(), "side");
    ASSERT_TRUE(unprotected) << unprotected.error().message();
    EXPECT_EQ(*unprotected, std::nullopt);
    FailingGit failing(dir / "fake");
    failing.fail("for-each-ref --format=%(symref:short)", GitFailure::Killed);
    auto const reason = read_protected_branch_reason(repo.path(), "side");
    ASSERT_FALSE(reason);
    auto const refusal = unanswered(reason.error()).message;
    EXPECT_NE(refusal.find("git for-each-ref --format=%(symref:short) refs/remotes gave no answer"), std::string::npos)
        << refusal;
    failing.fail("for-each-ref --format=%(symref:short)", GitFailure::Killed);
    EXPECT_FALSE(read_is_remote_default_branch(repo.path(), "side"));
    failing.fail("check-ref-format", GitFailure::Killed);
    auto const name = validate_local_branch_name(repo.path(), "fine");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind, GitErrorKind::Unknown);
    EXPECT_NE(name.error().message.find("git check-ref-format refs/heads/fine gave no answer"), std::string::npos);
    // The branch side exists, so reporting it as not found here would be a false statement about
    // the repository.
    failing.fail("side^{commit}", GitFailure::Killed);
    auto const target = resolve_branch_target(repo.path(), "side", false);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().kind, GitErrorKind::Unknown) << "no \"no longer exists\" for a run that gave no answer";
    // With git working again, the specific kinds return: a missing branch is BranchNotFound, and
    // "a b" is InvalidName because ref names cannot hold a space.
    failing.clear();
    EXPECT_EQ(resolve_branch_target(repo.path(), "gone", false).error().kind, GitErrorKind::BranchNotFound);
    EXPECT_EQ(validate_local_branch_name(repo.path(), "a b").error().kind, GitErrorKind::InvalidName);
}

}  // namespace
}  // namespace ravel::git
