/*
 * Checks what the conflict and upstream views report as a repository moves through merges, pushes
 * and resets, and how the upstream view reacts when git fails. The first two tests drive real
 * repositories through several states and read the view after each step. The last two replace the
 * answer of one git command, by a hang or by output that is not two counts, and expect an error
 * naming that command. Both then read the same repository with the real git to show that it was in
 * order.
 */
#include <gtest/gtest.h>

#include "git/conflict_state.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

TEST(ConflictState, MergeLifecycle) {
    TempDir dir;
    GitRepo repo(dir / "r");
    std::filesystem::create_directories(dir / "plain");
    EXPECT_EQ(json::write(get_conflict_state(dir / "plain").value()).dump(),
              R"({"inProgress":false,"kind":"none","conflictedFiles":[]})");
    repo.write("a.txt", "base\n");
    // A leading space and a tab are easily lost when git's output is trimmed, split or quoted, so
    // the view must return these names unchanged.
    repo.write(" lead.txt", "base\n");
    repo.write("tab\tx.txt", "base\n");
    repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("a.txt", "other\n");
    repo.write(" lead.txt", "other\n");
    repo.write("tab\tx.txt", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "main\n");
    repo.write(" lead.txt", "main\n");
    repo.write("tab\tx.txt", "main\n");
    repo.commit_all("main");
    EXPECT_FALSE(get_conflict_state(repo.path()).value().in_progress);

    EXPECT_NE(repo.try_git({"merge", "other"}).code, 0);
    auto s = get_conflict_state(repo.path()).value();
    EXPECT_TRUE(s.in_progress);
    EXPECT_EQ(s.kind, "merge");
    EXPECT_EQ(s.conflicted_files, (std::vector<std::string>{" lead.txt", "a.txt", "tab\tx.txt"}));
    // Staging the files settles the conflicts, but the merge lasts until it is committed or
    // aborted. An empty list therefore does not mean that no merge is in progress.
    repo.git({"add", "a.txt", " lead.txt", "tab\tx.txt"});
    s = get_conflict_state(repo.path()).value();
    EXPECT_TRUE(s.in_progress);
    EXPECT_TRUE(s.conflicted_files.empty());
    repo.git({"merge", "--abort"});
    EXPECT_FALSE(get_conflict_state(repo.path()).value().in_progress);

    // A cherry-pick that stops is not a merge.
    EXPECT_NE(repo.try_git({"cherry-pick", "other"}).code, 0);
    // The pick stops on the same conflicting changes as the merge, yet kind must stay "none".
    EXPECT_EQ(get_conflict_state(repo.path()).value().kind, "none");
}

TEST(UpstreamStatus, AheadBehindAndRemotes) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("a", "0");
    repo.commit_all("c0");
    std::filesystem::create_directories(dir / "plain");
    EXPECT_EQ(json::write(get_upstream_status(dir / "plain").value()).dump(),
              R"({"hasUpstream":false,"upstreamName":null,"ahead":0,"behind":0,"remoteExists":false})");
    EXPECT_FALSE(get_upstream_status(repo.path()).value().remote_exists);

    GitRepo remote(dir / "remote.git", false);
    remote.git({"init", "-q", "--bare", "-b", "main"});
    repo.git({"remote", "add", "origin", remote.path().string()});
    // A remote alone is not an upstream: main has no tracking branch until the push with -u.
    auto no_upstream = get_upstream_status(repo.path()).value();
    EXPECT_TRUE(no_upstream.remote_exists);
    EXPECT_FALSE(no_upstream.has_upstream);

    for (int i = 1; i <= 2; ++i) repo.commit_all("c" + std::to_string(i));
    repo.git({"push", "-q", "-u", "origin", "main"});
    // The remote holds c0, c1 and c2. Going back to c0 leaves main 2 behind, and the three local
    // commits put it 3 ahead.
    repo.git({"reset", "-q", "--hard", "HEAD~2"});
    for (int i = 0; i < 3; ++i) repo.commit_all("local" + std::to_string(i));
    auto s = get_upstream_status(repo.path()).value();
    EXPECT_TRUE(s.has_upstream);
    EXPECT_EQ(s.upstream_name, "origin/main");
    EXPECT_EQ(s.ahead, 3u);
    EXPECT_EQ(s.behind, 2u);

    // A detached HEAD is on no branch, so it has no upstream although main still has one.
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_FALSE(get_upstream_status(repo.path()).value().has_upstream);
}

// A "git remote" that runs past the runner's deadline while the folder's
// own check answers: the view names the run, and never reads an output the
// run does not have (clean under UBSan).
TEST(UpstreamStatus, ARemoteListingThatGaveNoAnswerIsTheViewsError) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("a", "0");
    repo.commit_all("c0");
    // The target folder is never created, which is fine because listing remotes reads the
    // configuration and contacts nothing.
    repo.git({"remote", "add", "origin", (dir / "elsewhere").string()});
    test::FailingGit failing(dir / "failing-git");
    failing.fail("remote", test::GitFailure::Hung, 0);
    auto const s = get_upstream_status(repo.path());
    failing.clear();
    // The streamed text is evaluated only if the assertion fails, which is when s holds a value,
    // so reading *s there is valid.
    ASSERT_FALSE(s) << json::write(*s).dump();
    EXPECT_TRUE(s.error().starts_with("git remote gave no answer: git timed out after 10s")) << s.error();
    EXPECT_TRUE(get_upstream_status(repo.path()).value().remote_exists);
}

// Counts git answered that do not read as HEAD's and the upstream's are the
// view's error naming the run, never a count of 0.
TEST(UpstreamStatus, CountsThatDoNotReadAsTwoNumbersAreTheViewsError) {
    TempDir dir;
    GitRepo remote(dir / "remote.git", false);
    remote.git({"init", "-q", "--bare", "-b", "main"});
    GitRepo repo(dir / "r");
    repo.write("a", "0");
    repo.commit_all("c0");
    repo.git({"remote", "add", "origin", remote.path().string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
    // Made after the push, so the real counts are 1 ahead and 0 behind.
    repo.commit_all("c1");
    struct Case {
        char const* what;
        char const* answer;  // the shell that stands for git's run
    } const cases[] = {
        {"nothing", "true"},
        {"one count", "printf '1\\n'"},
        {"a word", "printf '1\\tmany\\n'"},
        {"a negative count", "printf '1\\t-2\\n'"},
        {"three counts", "printf '1\\t0\\t7\\n'"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Exiting with 0 makes the run look successful, so the error has to come from reading the
        // output and not from the status.
        std::string const answer = std::string(cases[i].answer) + "; exit 0";
        // Each case gets its own folder, and the replacement ends with the loop body, before the
        // next case and the final real read.
        test::GitInterposer interposed(dir / ("git-" + std::to_string(i)), {{"--left-right --count", answer, ""}});
        auto const s = get_upstream_status(repo.path());
        ASSERT_FALSE(s) << json::write(*s).dump();
        EXPECT_TRUE(s.error().starts_with("git rev-list --left-right --count HEAD...@{upstream} answered "))
            << s.error();
    }
    auto const s = get_upstream_status(repo.path()).value();
    EXPECT_EQ(s.ahead, 1u);
    EXPECT_EQ(s.behind, 0u);
}

}  // namespace
}  // namespace ravel::git
