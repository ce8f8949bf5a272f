// The read-only git views where a git run of theirs gives no answer: killed
// before it answers (as the out-of-memory killer does), cut short after half
// its output, ended by SIGSEGV, out of memory, unable to load, hung past the
// runner's deadline, or no git at all. Each view answers what plain git says
// of the same repository, or an error that names the run and why; never an
// empty list, a false or a null git did not say.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

// What an error says of a run that failed this way.
char const* why_of(GitFailure how) {
    switch (how) {
    case GitFailure::Killed:
    case GitFailure::Cut: return "git was ended by SIGKILL";
    case GitFailure::Segfault: return "git was ended by SIGSEGV";
    case GitFailure::OutOfMemory: return "fatal: Out of memory";
    case GitFailure::CannotLoad: return "git exited with status 127";
    case GitFailure::Hung: return "git timed out after 10s";
    }
    return "";
}

std::string error_text(Json const& err) {
    if (err.is_string()) return err.get<std::string>();
    return err.dump();
}

// A repository with a remote it is one commit ahead of, a branch of its own
// checked out in a linked worktree, and uncommitted changes; and another
// stopped in a merge on conflicts.
struct Repositories {
    TempDir dir;
    GitRepo repo{dir / "project"};
    GitRepo remote{dir / "remote.git", false};
    GitRepo merging{dir / "merging"};

    Repositories() {
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        remote.git({"init", "-q", "--bare", "-b", "main"});
        repo.git({"remote", "add", "origin", remote.path().string()});
        repo.git({"push", "-q", "-u", "origin", "main"});
        repo.write("b.txt", "b\n");
        repo.commit_all("second");
        repo.git({"branch", "feature"});
        repo.git({"worktree", "add", "-q", (dir / "linked").string(), "feature"});
        GitRepo linked(dir / "linked", false);
        linked.write("f.txt", "f\n");
        linked.commit_all("feature work");
        repo.write("a.txt", "changed\n");
        repo.write("new.txt", "untracked\n");

        content_conflict(merging, "m.txt");
    }
};

struct View {
    char const* command;
    Json args;
};

// The views of the repositories, in the order the table names them.
std::vector<View> views_of(Repositories const& r) {
    std::string const path = r.repo.path().string();
    return {
        {"get_git_log", {{"projectPath", path}, {"maxCommits", 5}}},
        {"get_merge_commit_range",
         {{"projectPath", path}, {"baseBranch", "main"}, {"sourceBranch", "feature"}, {"maxCommits", 5}}},
        {"list_branches", {{"projectPath", path}}},
        {"list_branches_detailed", {{"projectPath", path}}},
        {"get_branch_graph", {{"projectPath", path}, {"maxCommits", 10}}},
        {"get_conflict_state", {{"projectPath", r.merging.path().string()}}},
        {"get_upstream_status", {{"projectPath", path}}},
        {"get_git_status", {{"projectPath", path}}},
        {"get_worktree_source_changes_light", {{"projectPath", path}}},
        {"get_worktree_source_changes", {{"projectPath", path}}},
        {"get_merge_handover_git_evidence",
         {{"worktreePath", path}, {"expectedSourceBranch", "main"}, {"baseBranch", "feature"}, {"maxCommits", 5}}},
        {"monitor_git_check", {{"projectPath", path}}},
    };
}

TEST(GitViewsWithoutAnAnswer, EachViewAnswersGitsTruthOrAnErrorNamingTheRunThatGaveNone) {
    Repositories r;
    FailingGit failing(r.dir / "failing-git");
    Harness h({.data_dir = r.dir / "data", .home = r.dir / "home"});
    std::vector<View> const views = views_of(r);
    // Plain git's answers.
    std::vector<Json> truths;
    for (auto const& v : views) {
        auto answer = h.call(v.command, v.args);
        ASSERT_TRUE(answer.contains("ok")) << v.command << ": " << answer.dump();
        truths.push_back(answer["ok"]);
    }
    // A few of the truths, so that no row passes against a truth of nothing.
    ASSERT_EQ(truths[0].size(), 2u);
    ASSERT_EQ(truths[1].size(), 1u);
    ASSERT_EQ(truths[5]["inProgress"], true);
    ASSERT_EQ(truths[5]["conflictedFiles"].size(), 1u);
    ASSERT_EQ(truths[6]["ahead"], 1);
    ASSERT_EQ(truths[7]["uncommitted_changes"], 2);
    ASSERT_TRUE(truths[7]["last_push_time"].is_string());

    struct Row {
        std::size_t view;
        char const* run;  ///< text of the arguments of the runs that fail
        GitFailure how;
    };
    std::vector<Row> const rows = {
        {0, "--format=%h%x00%s%x00%an%x00%cI", GitFailure::Killed},
        {0, "--format=%h%x00%s%x00%an%x00%cI", GitFailure::Cut},
        {0, "--format=%h%x00%s%x00%an%x00%cI", GitFailure::OutOfMemory},
        {0, "--format=%h%x00%s%x00%an%x00%cI", GitFailure::CannotLoad},
        {1, "--no-merges", GitFailure::Killed},
        {1, "--no-merges", GitFailure::OutOfMemory},
        {2, "for-each-ref", GitFailure::Killed},
        {2, "for-each-ref", GitFailure::Cut},
        {3, "for-each-ref", GitFailure::OutOfMemory},
        {3, "worktree list", GitFailure::Killed},
        {4, "--all --date-order", GitFailure::Killed},
        {4, "symbolic-ref", GitFailure::Segfault},
        {4, "for-each-ref", GitFailure::CannotLoad},
        {5, "MERGE_HEAD", GitFailure::Killed},
        {5, "--diff-filter=U", GitFailure::Killed},
        // The run the view's first read gave no answer for, while the
        // folder's own check answers (it once read the run's output).
        {6, "remote", GitFailure::Hung},
        {6, "remote", GitFailure::Killed},
        {6, "@{upstream}", GitFailure::Killed},
        {6, "--left-right", GitFailure::OutOfMemory},
        {7, "--format=%cI", GitFailure::Killed},
        {7, "@{upstream}", GitFailure::Killed},
        // Every listing of the uncommitted paths, as under a small memory
        // limit.
        {7, "-z", GitFailure::OutOfMemory},
        {8, "rev-parse --is-inside-work-tree", GitFailure::Killed},
        {8, "symbolic-ref", GitFailure::Killed},
        {9, "--verify -q HEAD", GitFailure::Killed},
        {10, "symbolic-ref", GitFailure::Killed},
        {10, "--verify HEAD", GitFailure::Killed},
        {11, "get-url", GitFailure::Killed},
    };
    for (auto const& row : rows) {
        View const& v = views[row.view];
        SCOPED_TRACE(std::string(v.command) + " with git " + row.run + " " + failure_name(row.how));
        int const failed_before = failing.failures();
        failing.fail(row.run, row.how, 0);
        auto const answer = h.call(v.command, v.args, 60s);
        failing.clear();
        EXPECT_GT(failing.failures(), failed_before) << "the planned failure did not take place";
        if (answer.contains("ok")) {
            EXPECT_EQ(answer["ok"], truths[row.view]) << answer.dump();
            continue;
        }
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        std::string const text = error_text(answer["err"]);
        EXPECT_NE(text.find(why_of(row.how)), std::string::npos) << text;
        EXPECT_TRUE(text.find("gave no answer") != std::string::npos || text.find(" with git: ") != std::string::npos)
            << text;
    }

    // Once git answers again, so does every view.
    for (std::size_t i = 0; i < views.size(); ++i) {
        auto answer = h.call(views[i].command, views[i].args);
        EXPECT_EQ(answer["ok"], truths[i]) << views[i].command << ": " << answer.dump();
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST(GitViewsWithoutAnAnswer, WithNoGitAtAllEachViewSaysGitCouldNotStart) {
    Repositories r;
    std::filesystem::create_directories(r.dir / "no-git");
    Harness h({.data_dir = r.dir / "data", .home = r.dir / "home", .env = {{"PATH", (r.dir / "no-git").string()}}});
    for (auto const& v : views_of(r)) {
        SCOPED_TRACE(v.command);
        auto const answer = h.call(v.command, v.args);
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_NE(error_text(answer["err"]).find("No such file or directory"), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
