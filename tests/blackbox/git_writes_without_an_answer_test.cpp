// The everyday git writes and their previews where one of the git runs they
// decide from gives no answer (killed, cut short, out of memory, unable to
// load, ended by SIGSEGV, past its deadline): each answers an error naming
// that run, never an absence git did not state, and the repository (and its
// remotes) is exactly as plain git read it before.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/checkout_state.h"
#include "support/failing_git.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/reviewed_merge.h"
#include "support/temp_dir.h"
#include "support/unanswered_run.h"

namespace ravel::test {
namespace {

// A checkout on "work" that tracks origin/main, beside "main" (the default
// branch origin advertises), "feature" one commit ahead and "unmerged" one
// commit elsewhere; a second remote is main's push remote.
struct Project {
    GitRepo repo;
    GitRepo origin;
    GitRepo second;

    explicit Project(std::filesystem::path const& dir)
        : repo(dir / "project"), origin(dir / "origin.git", false), second(dir / "second.git", false) {
        origin.git({"init", "-q", "--bare", "-b", "main"});
        second.git({"init", "-q", "--bare", "-b", "main"});
        repo.write("a.txt", "a\n");
        repo.commit_all("first");
        for (auto const& [branch, file] : {std::pair{"feature", "f.txt"}, std::pair{"unmerged", "u.txt"}}) {
            repo.git({"switch", "-q", "-c", branch});
            repo.write(file, std::string(branch) + "\n");
            repo.commit_all(branch);
            repo.git({"switch", "-q", "main"});
        }
        repo.git({"remote", "add", "origin", origin.path().string()});
        repo.git({"remote", "add", "second", second.path().string()});
        repo.git({"push", "-q", "origin", "main"});
        repo.git({"remote", "set-head", "origin", "main"});
        repo.git({"switch", "-q", "-c", "work", "--track", "origin/main"});
        repo.git({"config", "branch.work.pushRemote", "second"});
    }

    std::string path() const { return repo.path().string(); }

    // Everything plain git shows of the checkout and of both remotes.
    std::map<std::string, std::string> state() const {
        auto s = checkout_state(repo, "work");
        s["origin"] = origin.git({"for-each-ref", "--format=%(refname) %(objectname)"});
        s["second"] = second.git({"for-each-ref", "--format=%(refname) %(objectname)"});
        return s;
    }
};

// One write or preview whose deciding read gives no answer.
struct UnansweredWrite {
    char const* name;
    std::string command;
    // The call's arguments, read (with every git answering) after setup.
    std::function<Json(Harness&, Project&)> args;
    // The run that fails: a substring of the arguments git gets (the read
    // guard puts "--no-ext-diff --no-textconv --submodule=short" right after
    // the command word of a diff).
    char const* match;
    GitFailure how;
    char const* names;  // what the answer names of that run
    std::function<void(Project&)> setup = {};
};

Json project_only(Harness&, Project& p) { return {{"projectPath", p.path()}}; }

Json reviewed_merge(Harness& h, Project& p) {
    auto preview = h.call("merge_branch_preview", {{"projectPath", p.path()}, {"source", "feature"}});
    EXPECT_TRUE(preview.contains("ok")) << preview.dump();
    return reviewed_merge_args(preview["ok"], p.path(), "feature");
}

std::function<Json(Harness&, Project&)> reviewed_deletion(std::string branch, bool force) {
    return [branch, force](Harness& h, Project& p) -> Json {
        auto preview = h.call("delete_branch_preview", {{"projectPath", p.path()}, {"name", branch}});
        EXPECT_TRUE(preview.contains("ok")) << preview.dump();
        return {{"projectPath", p.path()},
                {"name", branch},
                {"force", force},
                {"expectedTip", preview["ok"]["branchSha"]},
                {"expectedTarget", preview["ok"]["targetSha"]}};
    };
}

Json reviewed_switch(Harness& h, Project& p) {
    Json const target = {{"projectPath", p.path()}, {"name", "feature"}, {"targetIsRemote", false}};
    auto preview = h.call("switch_branch_preview", target);
    EXPECT_TRUE(preview.contains("ok")) << preview.dump();
    Json args = target;
    args["expectedTargetSha"] = preview["ok"]["targetSha"];
    args["expectedSourceHeadSha"] = preview["ok"]["sourceHeadSha"];
    args["expectedSourceIndexTreeSha"] = preview["ok"]["sourceIndexTreeSha"];
    args["expectedSourceWorkingTreeSha"] = preview["ok"]["sourceWorkingTreeSha"];
    return args;
}

Json undo_of_a_commit(Harness& h, Project& p) {
    p.repo.write("undo.txt", "to undo\n");
    auto commit = h.call("git_commit", {{"projectPath", p.path()}, {"message", "to undo"}});
    EXPECT_TRUE(commit.contains("ok")) << commit.dump();
    return {{"projectPath", p.path()}, {"token", commit["ok"]["undo"]}};
}

std::vector<UnansweredWrite> unanswered_writes() {
    auto const add_file = [](Project& p) { p.repo.write("new.txt", "new\n"); };
    auto const stage_file = [](Project& p) {
        p.repo.write("staged.txt", "staged\n");
        p.repo.git({"add", "staged.txt"});
    };
    return {
        // A merge that counted nothing is no merge already made.
        {"merge, the commit count killed", "merge_branch_guarded", reviewed_merge, "rev-list --count",
         GitFailure::Killed, "git rev-list --count"},
        {"merge, the checked-out branch out of memory", "merge_branch_guarded", reviewed_merge, "symbolic-ref -q HEAD",
         GitFailure::OutOfMemory, "git symbolic-ref -q HEAD"},
        {"merge, the uncommitted files cut short", "merge_branch_guarded", reviewed_merge, "status --porcelain -z",
         GitFailure::Cut, "git status --porcelain -z"},
        {"merge preview, the fast-forward test killed", "merge_branch_preview",
         [](Harness&, Project& p) -> Json { return {{"projectPath", p.path()}, {"source", "feature"}}; },
         "merge-base --is-ancestor", GitFailure::Killed, "git merge-base --is-ancestor"},
        // The remote's default branch stays protected when its list is unread.
        {"deletion of the remote's default branch, its list killed", "delete_branch_guarded",
         reviewed_deletion("main", false), "for-each-ref --format=%(symref:short)", GitFailure::Killed,
         "git for-each-ref --format=%(symref:short) refs/remotes"},
        {"deletion, the branch's commit ended by SIGSEGV", "delete_branch_guarded", reviewed_deletion("unmerged", true),
         "rev-parse --verify --quiet refs/heads/unmerged", GitFailure::Segfault,
         "git rev-parse --verify --quiet refs/heads/unmerged"},
        {"deletion preview, the checked-out branch killed", "delete_branch_preview",
         [](Harness&, Project& p) -> Json { return {{"projectPath", p.path()}, {"name", "unmerged"}}; },
         "symbolic-ref -q HEAD", GitFailure::Killed, "git symbolic-ref -q HEAD"},
        {"switch preview, the staged files killed", "switch_branch_preview",
         [](Harness&, Project& p) -> Json { return {{"projectPath", p.path()}, {"name", "feature"}}; },
         "--cached --name-only -z", GitFailure::Killed, "git diff --cached --name-only -z", stage_file},
        {"switch, the index tree killed", "switch_branch_guarded", reviewed_switch, "write-tree", GitFailure::Killed,
         "git write-tree"},
        {"commit, the checked-out branch unable to load", "git_commit",
         [](Harness&, Project& p) -> Json { return {{"projectPath", p.path()}, {"message", "m"}}; },
         "symbolic-ref -q HEAD", GitFailure::CannotLoad, "git symbolic-ref -q HEAD", add_file},
        {"undo of a commit, the checked-out branch killed", "undo_git_op_guarded", undo_of_a_commit,
         "symbolic-ref -q HEAD", GitFailure::Killed, "git symbolic-ref -q HEAD"},
        {"pull, the upstream killed", "git_pull_guarded", project_only, "@{upstream}", GitFailure::Killed,
         "git rev-parse --abbrev-ref @{upstream}"},
        {"push, the remotes killed", "git_push_guarded", project_only, "remote", GitFailure::Killed, "git remote"},
        {"publication, the branch's push remote killed", "publish_branch_guarded", project_only, "pushRemote",
         GitFailure::Killed, "git config --get branch.work.pushRemote"},
        {"push preview, the remotes killed", "git_push_preview", project_only, "remote", GitFailure::Killed,
         "git remote"},
        {"push preview, the upstream past its deadline", "git_push_preview", project_only, "@{upstream}",
         GitFailure::Hung, "git rev-parse --abbrev-ref @{upstream}"},
        {"branch creation with a switch, the checked-out branch killed", "create_branch_guarded",
         [](Harness&, Project& p) -> Json {
             return {{"projectPath", p.path()}, {"name", "made"}, {"checkout", true}};
         },
         "symbolic-ref -q HEAD", GitFailure::Killed, "git symbolic-ref -q HEAD"},
    };
}

TEST(GitWritesWithoutAnAnswer, EachRefusesNamingTheRunAndLeavesTheRepositoryAsItWas) {
    isolate_git_config();
    TempDir dir;
    FailingGit failing(dir / "fake");
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    int n = 0;
    for (auto const& row : unanswered_writes()) {
        SCOPED_TRACE(row.name);
        Project p(dir / ("row" + std::to_string(n++)));
        if (row.setup) row.setup(p);
        Json const args = row.args(h, p);
        auto const before = p.state();
        auto const answer = call_with_unanswered_run(h, failing, row.command, args, row.match, row.how);
        EXPECT_EQ(p.state(), before);
        expect_unanswered_run_named(answer, row.names);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Once git answers again, the same calls answer as plain git has it: the
// reviewed branch is merged, the protected branch refused with its reason.
TEST(GitWritesWithoutAnAnswer, AnsweredReadsDecideAsBefore) {
    isolate_git_config();
    TempDir dir;
    FailingGit failing(dir / "fake");
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    Project p(dir / "row");
    auto const protection = h.call("delete_branch_guarded", reviewed_deletion("main", false)(h, p));
    ASSERT_TRUE(protection.contains("err")) << protection.dump();
    EXPECT_EQ(protection["err"]["message"],
              "Branch \"main\" is advertised as a remote's default branch. Change the remote default branch before "
              "deleting it.");
    auto const merged = h.call("merge_branch_guarded", reviewed_merge(h, p));
    ASSERT_TRUE(merged.contains("ok")) << merged.dump();
    EXPECT_EQ(merged["ok"]["message"], "Merged \"feature\" into \"work\".");
    EXPECT_EQ(p.repo.git({"rev-parse", "HEAD^2"}), p.repo.git({"rev-parse", "feature"}));
    EXPECT_EQ(failing.failures(), 0);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A branch the user deletes right before git's own deletion runs is named
// as every branch that is gone is: by its name, with git's words.
TEST(GitWritesWithoutAnAnswer, ABranchGoneBeforeItsDeletionIsNamedAsABranch) {
    isolate_git_config();
    TempDir dir;
    Project p(dir / "row");
    GitInterposer user(dir / "user", {{"branch -d -- unmerged", "\"$real\" -C '" + p.path() +
                                                                    "' update-ref -d refs/heads/unmerged", ""}});
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    auto const answer = h.call("delete_branch_guarded", reviewed_deletion("unmerged", false)(h, p));
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_EQ(answer["err"]["kind"], "branchNotFound");
    EXPECT_EQ(answer["err"]["message"], "Branch \"unmerged\" no longer exists.");
    EXPECT_NE(answer["err"]["raw"].get<std::string>().find("not found"), std::string::npos) << answer.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
