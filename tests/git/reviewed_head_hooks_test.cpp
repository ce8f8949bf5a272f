#include "git/reviewed_head_hooks.h"

#include <gtest/gtest.h>

#include "git/git_runner.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

// The repository's own hooks run as git runs them for the user: the git
// commands they start see neither the run's "-c" options nor configuration
// for one command that the application's environment carries, which none of
// its git runs inherits.
TEST(ReviewedHeadHooks, TheRepositorysHooksSeeNoConfigurationOfTheRun) {
    test::TempDir dir;
    test::GitRepo repo = test::committed_repo(dir.path() / "repo");
    auto const seen = dir.path() / "seen";
    test::install_hook(repo, "post-commit",
                       "printf '%s' \"${GIT_CONFIG_PARAMETERS-unset}\" > '" + seen.string() + "'\n");
    test::ScopedEnv env;
    env.set("GIT_CONFIG_PARAMETERS", "'core.excludesfile'='" + (dir.path() / "ignore-everything").string() + "'");
    auto const head = run_git(repo.path(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(head);
    auto hooks = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/main", *head});
    ASSERT_TRUE(hooks) << hooks.error();
    auto const committed = run_git_full(repo.path(), hooks->command({"commit", "-q", "--allow-empty", "-m", "second"}));
    ASSERT_TRUE(committed.success) << committed.stderr_text;
    EXPECT_EQ(test::read_text(seen), "unset");
}

// The reviewed values reach the hooks as they are, whatever they hold: a
// branch whose name reads like one of the hooks' own placeholders is still
// the reviewed branch, and its commit is accepted.
TEST(ReviewedHeadHooks, ABranchNamedLikeAPlaceholderIsTheReviewedBranch) {
    for (std::string const branch : {"review@OLD@", "review@INDEX_COPY@", "a@TREE@b@PARENTS@"}) {
        SCOPED_TRACE(branch);
        test::TempDir dir;
        test::GitRepo repo = test::committed_repo(dir.path() / "repo");
        repo.git({"switch", "-q", "-c", branch});
        auto const head = run_git(repo.path(), {"rev-parse", "HEAD"});
        ASSERT_TRUE(head);
        auto hooks = ReviewedHeadHooks::prepare(repo.path(), {"refs/heads/" + branch, *head});
        ASSERT_TRUE(hooks) << hooks.error();
        auto const committed =
            run_git_full(repo.path(), hooks->command({"commit", "-q", "--allow-empty", "-m", "second"}));
        ASSERT_TRUE(committed.success) << committed.stderr_text;
        auto const verdict = hooks->verdict();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->kind, HeadVerdict::Kind::Accepted);
        EXPECT_EQ(verdict->commit, repo.git({"rev-parse", "HEAD"}));
    }
}

}  // namespace
}  // namespace ravel::git
