// The application where git cannot be started at all (it may open no more
// files, so no pipe for git): every view and write of a real repository
// answers an error that says why, never that the folder is no repository,
// has no commits, no merge or no remote; once git starts again, the views
// answer the repository.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/no_new_files.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(GitThatCannotStart, EveryViewAndWriteAnswersWhyNotThatTheFolderIsNoRepository) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "changed\n");
    std::string const path = repo.path().string();
    Harness h({.data_dir = dir / "data", .home = dir / "home"});

    struct Call {
        char const* command;
        Json args;
    } const calls[] = {
        {"get_git_status", {{"projectPath", path}}},
        {"get_git_branch", {{"projectPath", path}}},
        {"get_git_log", {{"projectPath", path}, {"maxCommits", 5}}},
        {"get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}}},
        {"get_git_changes", {{"projectPath", path}}},
        {"get_worktree_source_changes", {{"projectPath", path}}},
        {"get_branch_graph", {{"projectPath", path}, {"maxCommits", 5}}},
        {"list_branches", {{"projectPath", path}}},
        {"get_conflict_state", {{"projectPath", path}}},
        {"get_upstream_status", {{"projectPath", path}}},
        {"git_commit", {{"projectPath", path}, {"message", "m"}}},
        {"git_init_repository", {{"projectPath", path}}},
    };

    NoNewFiles no_git(h.pid());
    ASSERT_TRUE(no_git.set());
    for (auto const& c : calls) {
        SCOPED_TRACE(c.command);
        auto const answer = h.call(c.command, c.args);
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        Json const& err = answer["err"];
        std::string const text = err.is_string() ? err.get<std::string>() : err["message"].get<std::string>() + "\n" +
                                                                              err["raw"].get<std::string>();
        EXPECT_NE(text.find("Too many open files"), std::string::npos) << answer.dump();
        if (err.is_object()) EXPECT_EQ(err["kind"], "unknown") << answer.dump();
    }
    no_git.lift();

    auto status = h.call("get_git_status", {{"projectPath", path}});
    EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
    EXPECT_EQ(status["ok"]["uncommitted_changes"], 1) << status.dump();
    EXPECT_EQ(h.call("get_git_log", {{"projectPath", path}, {"maxCommits", 5}})["ok"].size(), 1u);
    EXPECT_EQ(repo.git({"log", "--format=%s"}), "first") << "a write ran";
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
