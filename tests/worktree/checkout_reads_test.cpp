// The reads the worktree and session code decide from: each exit git gives
// for "there is none" is an answer (checked against real git), every other
// end of the same run is no answer, named.
#include "worktree/checkout_reads.h"

#include <gtest/gtest.h>

#include "support/failing_git.h"
#include "worktree/cleanup_rules.h"
#include "worktree_fixture.h"

namespace ravel::test {
namespace {

struct CheckoutReads : WorktreeFixture {};

template <class T>
std::string shown(git::GitRead<std::optional<T>> const& read) {
    if (!read) return "no answer: " + read.error().message();
    return *read ? std::string(**read) : std::string("none");
}
std::string shown(git::GitRead<bool> const& read) {
    if (!read) return "no answer: " + read.error().message();
    return *read ? "yes" : "no";
}
std::string shown(std::expected<bool, std::string> const& read) {
    if (!read) return "no answer: " + read.error();
    return *read ? "yes" : "no";
}

TEST_F(CheckoutReads, GitsNoneIsAnAnswerAndAFailedRunIsNamed) {
    std::string const head = git_in(project(), {"rev-parse", "HEAD"});
    std::string const tree = git_in(project(), {"rev-parse", "HEAD^{tree}"});
    auto const wt = checkout("s1");
    git_in(wt, {"commit", "-q", "--allow-empty", "-m", "ahead"});
    std::string const ahead = git_in(wt, {"rev-parse", "HEAD"});
    GitRepo unborn(dir / "unborn");
    GitRepo detached(dir / "detached");
    detached.write("d.txt", "d\n");
    detached.commit_all("d");
    detached.git({"checkout", "-q", "--detach"});
    FailingGit failing(dir / "failing");

    struct Case {
        char const* name;
        std::function<std::string()> read;
        std::string answer;  ///< what plain git answers
        char const* match;   ///< the run failed next
        char const* run;     ///< how its failure is named
    } const cases[] = {
        {"a branch's tip", [&] { return shown(worktree::read_branch_tip(project(), "main")); }, head, "refs/heads/main",
         "git rev-parse --verify --quiet --end-of-options refs/heads/main gave no answer"},
        {"a branch that is not there", [&] { return shown(worktree::read_branch_tip(project(), "nope")); }, "none",
         "refs/heads/nope", "git rev-parse --verify --quiet --end-of-options refs/heads/nope gave no answer"},
        {"the branch HEAD names", [&] { return shown(worktree::read_head_branch(wt)); }, "s1", "symbolic-ref",
         "git symbolic-ref -q HEAD gave no answer"},
        {"a detached HEAD", [&] { return shown(worktree::read_head_branch(detached.path())); }, "none", "symbolic-ref",
         "git symbolic-ref -q HEAD gave no answer"},
        {"a tree named for a commit", [&] { return shown(worktree::read_peeled_id(project(), tree, "commit")); },
         "none", "^{commit}", "^{commit} gave no answer"},
        {"HEAD with no commits yet", [&] { return shown(worktree::read_head_commit(unborn.path())); }, "none",
         "HEAD^{commit}", "git rev-parse --verify --quiet --end-of-options HEAD^{commit} gave no answer"},
        {"an ancestor", [&] { return shown(worktree::read_is_ancestor(project(), head, ahead)); }, "yes",
         "--is-ancestor", "git merge-base --is-ancestor"},
        {"no ancestor", [&] { return shown(worktree::read_is_ancestor(project(), ahead, head)); }, "no",
         "--is-ancestor", "git merge-base --is-ancestor"},
        {"a work tree", [&] { return shown(worktree::read_work_tree(wt)); }, "yes", "--is-inside-work-tree",
         "Couldn't check"},
        {"a folder in no repository", [&] { return shown(worktree::read_work_tree(dir / "data")); }, "no",
         "--is-inside-work-tree", "Couldn't check"},
        // Integration: HEAD, the upstream (none configured: git's words are
        // the answer) and the ancestry, each a run of its own.
        {"a commit not integrated", [&] { return shown(worktree::commit_is_integrated(project(), ahead)); }, "no",
         "@{upstream}", "git rev-parse @{upstream} gave no answer"},
        {"the integration of a checkout", [&] { return shown(worktree::worktree_is_integrated(project(), wt)); }, "no",
         "--is-ancestor", "git merge-base --is-ancestor"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(), c.answer);
        for (GitFailure how : {GitFailure::Killed, GitFailure::OutOfMemory, GitFailure::CannotLoad}) {
            SCOPED_TRACE(failure_name(how));
            failing.fail(c.match, how);
            std::string const failed = c.read();
            EXPECT_TRUE(failed.starts_with("no answer: ")) << failed;
            EXPECT_NE(failed.find(c.run), std::string::npos) << failed;
            failing.clear();
        }
        EXPECT_EQ(c.read(), c.answer);
    }
}

// Every answer git gives for "no upstream" (none configured, a detached
// HEAD, one not fetched, a branch with no commits) leaves HEAD the only
// target; none of them is taken for a failure.
TEST_F(CheckoutReads, EachWayOfHavingNoUpstreamIsAnAnswer) {
    std::string const head = git_in(project(), {"rev-parse", "HEAD"});
    auto integrated = [&](std::filesystem::path const& where) {
        return shown(worktree::commit_is_integrated(where, head));
    };
    EXPECT_EQ(integrated(project()), "yes");  // none configured
    git_in(project(), {"config", "branch.main.remote", "origin"});
    git_in(project(), {"config", "branch.main.merge", "refs/heads/main"});
    EXPECT_EQ(integrated(project()), "yes");  // not fetched
    git_in(project(), {"checkout", "-q", "--detach"});
    EXPECT_EQ(integrated(project()), "yes");  // detached
    GitRepo unborn(dir / "unborn");
    EXPECT_EQ(integrated(unborn.path()), "no");  // no commits: no target at all
}

}  // namespace
}  // namespace ravel::test
