/*
 * Checks how a finished, failed or refused git run becomes an answer, an absence or a GitNoAnswer.
 * Reads run in small temporary repositories, with FailingGit making chosen runs die, exit or fail
 * to load. A lookup has three outcomes: a value, an empty optional for an absence git named, and
 * an error for everything else. The last test passes runner errors straight to git_reply, so the
 * wording is checked without starting git.
 */
#include "git/git_read.h"

#include <signal.h>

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

GitRepo one_commit(TempDir& dir) {
    GitRepo repo(dir / "r");
    repo.write("a.txt", "a\n");
    repo.commit_all("one");
    return repo;
}

TEST(GitRead, AnEmptyAnswerIsGitsAndAFailedRunIsNoAnswerWhateverWayItFailed) {
    TempDir dir;
    GitRepo repo = one_commit(dir);
    FailingGit failing(dir / "fake");
    std::vector<std::string> const clean = {"diff", "--cached", "--name-only"};

    // Git's own "nothing": an empty answer, not an absence of one.
    auto nothing = read_git_text(repo.path(), clean);
    ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
    EXPECT_EQ(*nothing, "");

    // Each row ties a way of failing to the cause it is filed under and to the start of the text
    // why() gives. A git that cannot load its libraries still counts as an exit, with status 127,
    // since a process ran and ended by itself.
    struct Case {
        GitFailure how;
        GitNoAnswer::Cause cause;
        char const* why;
    } const cases[] = {
        {GitFailure::Killed, GitNoAnswer::Cause::Signal, "git was ended by SIGKILL"},
        {GitFailure::Segfault, GitNoAnswer::Cause::Signal, "git was ended by SIGSEGV"},
        {GitFailure::Cut, GitNoAnswer::Cause::Signal, "git was ended by SIGKILL"},
        {GitFailure::OutOfMemory, GitNoAnswer::Cause::Exit, "git exited with status 128: fatal: Out of memory"},
        {GitFailure::CannotLoad, GitNoAnswer::Cause::Exit, "git exited with status 127: git: error while loading"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(test::failure_name(c.how));
        failing.fail("--format=%s", c.how);
        auto log = read_git_text(repo.path(), {"log", "--format=%s"});
        ASSERT_FALSE(log.has_value()) << *log;
        EXPECT_EQ(log.error().cause, c.cause);
        EXPECT_NE(log.error().why().find(c.why), std::string::npos) << log.error().why();
        EXPECT_TRUE(log.error().message().starts_with("git log --format=%s gave no answer: "))
            << log.error().message();
        // The pointer difference is the row's index, so the third row expects 2 + 1 = 3 failures.
        // The count runs on across rows, which shows that each read met the failure exactly once
        // and was not tried again.
        EXPECT_EQ(failing.failures(), &c - cases + 1);
    }
    failing.clear();
    EXPECT_EQ(read_git_text(repo.path(), {"log", "--format=%s"}).value_or("?"), "one");
}

TEST(GitRead, ALookupTakesOnlyTheExitAndWordsItNamesForAnAbsence) {
    TempDir dir;
    GitRepo repo = one_commit(dir);
    FailingGit failing(dir / "fake");

    // The outer test asks whether git answered at all, the inner one whether it named an object.
    // The 40 characters checked below are a SHA-1 id in hexadecimal.
    auto head = read_object_id(repo.path(), "HEAD", "commit");
    ASSERT_TRUE(head && *head) << (head ? "none" : head.error().message());
    EXPECT_EQ((*head)->size(), 40u);
    auto missing = read_object_id(repo.path(), "no-such-branch", "commit");
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_EQ(*missing, std::nullopt);
    // A failed read would become "?" through value_or and differ from nullopt, so this passes only
    // for a real absence and not for an error.
    EXPECT_EQ(read_object_id(repo.path(), "--all", "commit").value_or("?"), std::nullopt) << "never run as an option";
    // An object of another kind is no such commit either, in git's words.
    auto tree_as_commit = read_object_id(repo.path(), "HEAD^{tree}", "commit");
    ASSERT_TRUE(tree_as_commit.has_value()) << tree_as_commit.error().message();
    EXPECT_EQ(*tree_as_commit, std::nullopt);

    // The same status with git's failure words is no answer.
    failing.fail("rev-parse", GitFailure::OutOfMemory);
    auto starved = read_object_id(repo.path(), "no-such-branch", "commit");
    ASSERT_FALSE(starved.has_value());
    EXPECT_EQ(starved.error().cause, GitNoAnswer::Cause::Exit);
    EXPECT_EQ(starved.error().code, 128);

    // An answer by words: the upstream of a branch that has none.
    std::vector<std::string> const upstream = {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"};
    // An exit answer is a status together with words that have to appear. The two reads below that
    // fail also end in 128, but with other words.
    GitExitAnswer const none{128, "no upstream configured for branch"};
    failing.clear();
    auto no_upstream = read_git_lookup(repo.path(), upstream, none);
    ASSERT_TRUE(no_upstream.has_value()) << no_upstream.error().message();
    EXPECT_EQ(*no_upstream, std::nullopt);
    failing.fail("@{upstream}", GitFailure::OutOfMemory);
    EXPECT_FALSE(read_git_lookup(repo.path(), upstream, none).has_value());
    // Outside a repository that exit says something else.
    TempDir outside;
    // The words expected here are git's own, so the failure armed above has to be used up by the
    // read before this one; nothing clears it in between.
    auto elsewhere = read_git_lookup(outside.path(), upstream, none);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_NE(elsewhere.error().words.find("not a git repository"), std::string::npos) << elsewhere.error().words;
}

TEST(GitRead, MoreOutputThanTheReaderHoldsIsNoAnswerAndGitIsStoppedThere) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("big.txt", std::string(1 << 20, 'x'));
    repo.commit_all("big");
    GitReadOptions options;
    // The file holds 1 << 20 = 1048576 bytes, far over this bound, so the read ends as TooLong and
    // no shortened text is handed back. The later bound of 2 << 20 lets the same file through
    // whole.
    options.bound = 4096;
    auto shown = read_git_output(repo.path(), {"show", "HEAD:big.txt"}, options);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().cause, GitNoAnswer::Cause::TooLong);
    EXPECT_EQ(shown.error().why(), "git wrote more than 4096 bytes");
    options.bound = 2 << 20;
    EXPECT_EQ(read_git_output(repo.path(), {"show", "HEAD:big.txt"}, options).value_or("").size(), 1u << 20);
}

TEST(GitRead, AGitThatCannotStartOrIsRefusedIsNoAnswerNamingTheRunner) {
    TempDir dir;
    GitRepo repo = one_commit(dir);
    auto run = git_reply(std::unexpected(GitCommandError{GitCommandError::Kind::Spawn, "No such file or directory", {}, {}}),
                         {"status"});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "git status gave no answer: failed to run git: No such file or directory");
    EXPECT_EQ(run.error().guard_refusal(), std::nullopt);
    // Only a refused run has a guard_refusal(), and it is the bare reason without the "gave no
    // answer" prefix. The spawn failure above has none, which lets a caller tell the two apart.
    auto refused = git_reply(std::unexpected(GitCommandError{GitCommandError::Kind::Refused, "a reason", {"log"}, {}}),
                             {"log"});
    EXPECT_EQ(refused.error().guard_refusal(), "a reason");
    auto op = run.error().refusal();
    EXPECT_EQ(op.kind, GitErrorKind::Unknown);
    // refusal() turns the read's error into an operation error: the message stays as it was, and a
    // line is added saying that the repository is unchanged.
    EXPECT_EQ(op.message, run.error().message() + "\nNothing was changed.");
}

}  // namespace
}  // namespace ravel::git
