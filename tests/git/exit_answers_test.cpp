/*
 * Puts temporary repositories into states where git exits non-zero because something is absent,
 * and checks which of those exits read_git accepts as an answer. Each row of a table names a
 * directory, the git arguments and the exit answers handed to the read. A row is run twice with
 * the same arguments: once with git answering for itself, then with an out-of-memory failure armed
 * through FailingGit. The first read has to succeed with a non-zero code and the second has to
 * fail, so naming an answer never turns another failure into an absence.
 */
#include "git/exit_answers.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::FailingGit;
using test::GitFailure;
using test::GitRepo;
using test::TempDir;
using test::content_conflict;

// Each absence the views take from an exit of git's is what git itself
// answers in that state; the same status with other words (out of memory)
// is no answer.
TEST(ExitAnswers, EachIsWhatGitAnswersForItsAbsenceAndNothingElse) {
    TempDir dir;
    std::filesystem::create_directories(dir / "plain");
    GitRepo empty(dir / "empty");
    GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    repo.write("sub/s.txt", "s\n");
    repo.commit_all("one");
    // Written after the commit, so the file is in the work tree but in neither HEAD nor the index.
    // The on-disk rows for both need that; committing it would make their reads succeed with
    // status 0.
    repo.write("on-disk.txt", "d\n");
    GitRepo detached(dir / "detached");
    detached.write("a.txt", "a\n");
    detached.commit_all("one");
    detached.git({"checkout", "-q", "--detach"});
    GitRepo merging(dir / "merging");
    content_conflict(merging);
    // An upstream whose remote is not configured, and one whose remote is
    // but has no remote-tracking branch of it yet.
    GitRepo unstored(dir / "unstored");
    unstored.commit_all("one");
    unstored.git({"config", "branch.main.remote", "origin"});
    unstored.git({"config", "branch.main.merge", "refs/heads/main"});
    GitRepo unfetched(dir / "unfetched");
    unfetched.commit_all("one");
    unfetched.git({"remote", "add", "origin", (dir / "nowhere").string()});
    unfetched.git({"config", "branch.main.merge", "refs/heads/main"});

    std::vector<std::string> const upstream = {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"};
    // An absence that git words in several ways is held as an array. Copying it into a vector lets
    // a row carry the whole set in the same field where other rows carry a single answer.
    std::vector<GitExitAnswer> const no_upstream(std::begin(kNoUpstream), std::end(kNoUpstream));
    std::vector<GitExitAnswer> const not_in_revision(std::begin(kPathNotInRevision), std::end(kPathNotInRevision));
    std::vector<GitExitAnswer> const not_at_stage(std::begin(kPathNotAtStage), std::end(kPathNotAtStage));
    struct Case {
        char const* state;
        std::filesystem::path dir;
        std::vector<std::string> args;
        std::vector<GitExitAnswer> answers;
    };
    // The paths are chosen so that git fails for the reason a row names. After a plain commit
    // a.txt sits in the index at stage 0, so ":2:a.txt" finds the path but not the stage. From
    // sub, "HEAD:s.txt" is still looked up from the top of the tree, where the file is sub/s.txt.
    std::vector<Case> const cases = {
        {"no repository", dir / "plain", {"log", "-1"}, {kNotARepository}},
        {"no commit yet", empty.path(), {"log", "-1", "--format=%cI"}, {kNoCommitsYet}},
        {"no HEAD to verify", empty.path(), {"rev-parse", "--verify", "HEAD"}, {kNoSingleRevision}},
        {"no HEAD to name", empty.path(), {"rev-parse", "--abbrev-ref", "HEAD"}, {kUnknownRevision}},
        {"no HEAD for its files", empty.path(), {"diff-tree", "--root", "--name-only", "-z", "-r", "HEAD"},
         {kUnknownRevision}},
        {"no branch of a range", repo.path(), {"log", "refs/heads/main..refs/heads/nope", "--"}, {kBadRevision}},
        {"an unmerged index", merging.path(), {"write-tree"}, {kUnwritableIndex}},
        {"no such ref", repo.path(), {"rev-parse", "--verify", "--quiet", "refs/heads/nope"}, {kQuietAbsence}},
        {"a detached HEAD", detached.path(), {"symbolic-ref", "-q", "HEAD"}, {kQuietAbsence}},
        {"a key not set", repo.path(), {"config", "--get", "commit.gpgsign"}, {kQuietAbsence}},
        {"no work tree", repo.path() / ".git", {"rev-parse", "--show-toplevel"}, {kNoWorkTree}},
        {"no upstream configured", repo.path(), upstream, no_upstream},
        {"an upstream of a detached HEAD", detached.path(), upstream, no_upstream},
        {"an upstream before the first commit", empty.path(), upstream, no_upstream},
        {"an upstream of no remote", unstored.path(), upstream, no_upstream},
        {"an upstream not fetched", unfetched.path(), upstream, no_upstream},
        {"a path the commit lacks", repo.path(), {"cat-file", "-t", "HEAD:nowhere.txt"}, not_in_revision},
        {"a path the commit lacks, on disk", repo.path(), {"cat-file", "blob", "HEAD:on-disk.txt"}, not_in_revision},
        {"a path the commit holds under the folder asked from", repo.path() / "sub", {"rev-parse", "HEAD:s.txt"},
         not_in_revision},
        {"a path at another stage", repo.path(), {"cat-file", "blob", ":2:a.txt"}, not_at_stage},
        {"a path in the index under the folder asked from", repo.path() / "sub", {"rev-parse", ":0:s.txt"},
         not_at_stage},
        {"a path on disk alone", repo.path(), {"cat-file", "blob", ":0:on-disk.txt"}, not_at_stage},
        {"a path nowhere", repo.path(), {"cat-file", "-t", ":0:nowhere.txt"}, not_at_stage},
    };
    FailingGit failing(dir / "failing-git");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        auto const answered = read_git(c.dir, c.args, {.answers = c.answers});
        ASSERT_TRUE(answered) << answered.error().message();
        EXPECT_NE(answered->code, 0);
        // Armed for the row's first argument, such as "log", and only after the first read, which
        // needs git's own words. It is cleared again before the next row starts.
        failing.fail(c.args.front(), GitFailure::OutOfMemory, 0);
        auto const unanswered = read_git(c.dir, c.args, {.answers = c.answers});
        failing.clear();
        ASSERT_FALSE(unanswered);
        EXPECT_EQ(unanswered.error().cause, GitNoAnswer::Cause::Exit);
        // Git's fatal errors exit with 128 as well. In a row such as "no repository" the status is
        // therefore the same in both runs, and only the words tell the absence from the failure.
        EXPECT_EQ(unanswered.error().code, 128);
    }
}

}  // namespace
}  // namespace ravel::git
