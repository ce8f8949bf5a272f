// The exits the panels take for git's own "there is none", against real git:
// an unborn branch, a detached HEAD, no upstream of any kind, a reference
// that is no commit. The same status with other words (out of memory), or a
// run that never exited, is no answer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "git_changes/git_answers.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace git_changes;
using git::GitNoAnswer;
using Lookup = std::function<git::GitRead<std::optional<std::string>>(Path const&)>;

// Gives the upstream lookup the same shape as the other readers in the table. The last argument
// lists the replies that count as "there is none"; a failure outside that list comes back as an
// error.
git::GitRead<std::optional<std::string>> upstream(Path const& repo) {
    return read_lookup(repo, {"rev-parse", "--verify", "--quiet", "@{upstream}"}, no_upstream_answers());
}

// Results have two layers: the outer one says whether git answered, the inner one whether the
// thing exists. Each case is read once with git working and twice with it failing, and only the
// first may give an answer.
TEST(GitAnswers, TheAbsencesGitStatesAreAnswersAndNothingElseIs) {
    TempDir dir;
    // Bare, because git by default refuses a push to the branch a repository has checked out, and
    // main is pushed here below.
    GitRepo remote(dir / "remote.git", false);
    remote.git({"init", "-q", "--bare", "-b", "main"});
    GitRepo unborn(dir / "unborn");
    GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    std::string const head = repo.commit_all("one");
    // The tag's name resolves, but to a tree, so a lookup that merely checks for existence would
    // wrongly report a commit.
    repo.git({"tag", "tree-tag", repo.git({"rev-parse", "HEAD^{tree}"})});
    GitRepo detached(dir / "detached");
    detached.write("a.txt", "a\n");
    detached.commit_all("one");
    detached.git({"checkout", "-q", "--detach"});
    GitRepo no_remote(dir / "no-remote");
    no_remote.write("a.txt", "a\n");
    no_remote.commit_all("one");
    // The branch names origin as its remote, yet no remote of that name is set up.
    no_remote.git({"config", "branch.main.remote", "origin"});
    no_remote.git({"config", "branch.main.merge", "refs/heads/main"});
    GitRepo not_fetched(dir / "not-fetched");
    not_fetched.write("a.txt", "a\n");
    not_fetched.commit_all("one");
    // Here origin does exist, but without a fetch there is no tracking reference for the upstream
    // to resolve to.
    not_fetched.git({"remote", "add", "origin", remote.path().string()});
    not_fetched.git({"config", "branch.main.remote", "origin"});
    not_fetched.git({"config", "branch.main.merge", "refs/heads/main"});
    GitRepo tracking(dir / "tracking");
    tracking.write("a.txt", "a\n");
    std::string const pushed = tracking.commit_all("one");
    tracking.git({"remote", "add", "origin", remote.path().string()});
    // The push creates the tracking reference and -u makes it the upstream, so the lookup must
    // give the commit just pushed.
    tracking.git({"push", "-q", "-u", "origin", "main"});

    // The inner lambda keeps its own copy of revision, as the parameter is gone by the time the
    // table is read.
    auto commit_of = [](std::string revision) {
        return [revision](Path const& p) { return read_commit_of(p, revision); };
    };
    // A truth of nullopt is an expected answer, not a failure. An unborn branch shows the
    // difference: it has no commit, but its name is still "main".
    struct Case {
        char const* what;
        GitRepo const* repo;
        Lookup read;
        char const* command;  // what the failing runs match
        std::optional<std::string> truth;
    } const cases[] = {
        {"HEAD of an unborn branch", &unborn, read_head, "rev-parse", std::nullopt},
        {"HEAD", &repo, read_head, "rev-parse", head},
        {"the ref of a detached HEAD", &detached, read_head_ref, "symbolic-ref", std::nullopt},
        {"the ref of HEAD", &repo, read_head_ref, "symbolic-ref", "refs/heads/main"},
        {"the branch of a detached HEAD", &detached, read_checked_out_branch, "symbolic-ref", std::nullopt},
        {"the branch of an unborn HEAD", &unborn, read_checked_out_branch, "symbolic-ref", "main"},
        {"no upstream configured", &repo, upstream, "@{upstream}", std::nullopt},
        {"no upstream of an unborn branch", &unborn, upstream, "@{upstream}", std::nullopt},
        {"no upstream of a detached HEAD", &detached, upstream, "@{upstream}", std::nullopt},
        {"an upstream of a remote not configured", &no_remote, upstream, "@{upstream}", std::nullopt},
        {"an upstream never fetched", &not_fetched, upstream, "@{upstream}", std::nullopt},
        {"an upstream", &tracking, upstream, "@{upstream}", pushed},
        {"a commit that is not there", &repo, commit_of("no-such-branch"), "rev-parse", std::nullopt},
        {"a tag of a tree", &repo, commit_of("refs/tags/tree-tag"), "rev-parse", std::nullopt},
        {"a branch", &repo, commit_of("main"), "rev-parse", head},
    };
    FailingGit failing(dir / "failing-git");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const answer = c.read(c.repo->path());
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(*answer, c.truth);
        for (auto how : {GitFailure::OutOfMemory, GitFailure::Killed}) {
            failing.fail(c.command, how);
            auto const none = c.read(c.repo->path());
            // Cleared before the checks, since a failed ASSERT leaves the test at once.
            failing.clear();
            // The message is built only when a value did come back, so reading through none is
            // valid there.
            ASSERT_FALSE(none.has_value()) << failure_name(how) << ": " << none->value_or("<none>");
            EXPECT_EQ(none.error().cause,
                      how == GitFailure::Killed ? GitNoAnswer::Cause::Signal : GitNoAnswer::Cause::Exit);
        }
    }
}

}  // namespace
}  // namespace ravel::test
