/*
 * Drives the git commands of the application through a harness, as JSON calls, and checks each
 * outcome against what plain git then reads or what is left on disk. Repository, application data
 * and home sit under one temporary directory per test, so a second harness started in the same
 * test meets the state the first one left. Two tests rely on that: they end the first process in
 * the middle of a git write, then look at what a fresh start makes of it. The others compare the
 * replies of a single running harness.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/reviewed_merge.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Members are built in declaration order, so `dir` must stay ahead of `repo`, whose path is made
// from it. `options()` returns the same three directories on every call, which is what lets a
// restarted harness find the earlier journal and data.
struct GitWritesBlackBox : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }
};

// Both branches change the only line of a.txt from "one", to "theirs" and to "ours", so neither
// side can be taken unmerged and git has to do a content merge. The attributes file is in the
// first commit, hence on both branches, and assigns that merge to the configured driver.
TEST_F(GitWritesBlackBox, AMergePreviewRunsNoMergeDriverTheRepositoryNames) {
    auto const canary = dir / "CANARY";
    repo.write("a.txt", "one\n");
    repo.write(".gitattributes", "*.txt merge=evil\n");
    repo.commit_all("first");
    // If run, the driver leaves the canary file and then fails, and a failing driver also makes
    // git report a conflict. The conflict expectations below therefore hold either way; only the
    // absent canary shows that the driver did not run.
    repo.git({"config", "merge.evil.driver", "touch '" + canary.string() + "'; false"});
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("a.txt", "theirs\n");
    repo.commit_all("theirs");
    repo.git({"switch", "-q", "main"});
    repo.write("a.txt", "ours\n");
    repo.commit_all("ours");
    Harness h(options());
    auto preview = h.call("merge_branch_preview", {{"projectPath", repo.path().string()}, {"source", "topic"}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    EXPECT_EQ(preview["ok"]["willConflict"], true);
    EXPECT_EQ(preview["ok"]["conflictFiles"], Json::array({"a.txt"}));
    EXPECT_FALSE(std::filesystem::exists(canary));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A commit, a merge after its preview, the Activity journal and its recovery,
// end to end through the harness.
TEST_F(GitWritesBlackBox, CommitMergeJournalAndRecover) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    Harness h(options());
    std::string const path = repo.path().string();

    repo.write("b.txt", "b\n");
    auto commit = h.call("git_commit", {{"projectPath", path}, {"message", "add b"}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(commit["ok"]["message"], "Committed on \"main\". Nothing was merged.");
    EXPECT_EQ(commit["ok"]["undo"]["op"], "commit");

    // topic starts from the "add b" commit just made through the harness and main does not move
    // afterwards, so the merge has no conflict to meet.
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "t\n");
    repo.commit_all("topic");
    repo.git({"switch", "-q", "main"});
    auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", "topic"}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    auto merged = h.call("merge_branch_guarded", reviewed_merge_args(preview["ok"], path, "topic"));
    ASSERT_TRUE(merged.contains("ok")) << merged.dump();

    // The undo token travels as JSON text inside the JSON input, hence the `dump()`. It is the
    // token the merge itself returned, which ties the journal entry to that merge.
    auto recorded = h.call("record_git_operation", {{"input",
                                                     {{"projectPath", path},
                                                      {"operation", "merge"},
                                                      {"status", "succeeded"},
                                                      {"message", "merged"},
                                                      {"undoTokenJson", merged["ok"]["undo"].dump()}}}});
    ASSERT_TRUE(recorded.contains("ok")) << recorded.dump();
    EXPECT_EQ(recorded["ok"]["recoveryStatus"], "available");
    auto listed = h.call("list_git_operations", {{"projectPath", path}, {"limit", nullptr}});
    ASSERT_EQ(listed["ok"].size(), 1u);
    auto recovered = h.call("recover_git_operation", {{"projectPath", path}, {"recordId", recorded["ok"]["id"]}});
    ASSERT_TRUE(recovered.contains("ok")) << recovered.dump();
    // The preview was taken before the merge, so its target commit is where the recovery has to
    // bring the branch back to.
    EXPECT_EQ(recovered["ok"]["newSha"], preview["ok"]["targetSha"]);
    // A recovery point works once: the same record id, accepted a moment ago, is now refused.
    auto again = h.call("recover_git_operation", {{"projectPath", path}, {"recordId", recorded["ok"]["id"]}});
    EXPECT_EQ(again["err"]["message"], "This recovery point is no longer available.");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A process killed while it undoes a journaled write leaves the entry
// "recovering"; no later attempt runs that undo again.
TEST_F(GitWritesBlackBox, KilledRecoveryIsNeverRunAgain) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    std::string const path = repo.path().string();
    // A git whose ref move hangs once armed (after the commit), so the
    // recovery's undo is caught in the middle.
    auto shim = dir / "shim";
    std::filesystem::create_directories(shim);
    auto marker = dir / "undo.pid";
    auto armed = dir / "armed";
    // Once the armed file exists, a run with `update-ref` among its arguments writes its pid and
    // becomes `sleep`. `exec` keeps the pid, so the marker names the sleeping process itself.
    // Other runs go to git by absolute path, since a lookup through PATH would find this script
    // again.
    write_text(shim / "git", "#!/bin/sh\n[ -e '" + armed.string() + "' ] && for a in \"$@\"; do [ \"$a\" = update-ref ] && { echo $$ > '" +
                                 marker.string() + "'; exec sleep 60; }; done\nexec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
    auto with_shim = options();
    // The shim's directory comes first so that a lookup of `git` finds it before the real one.
    // Only this harness gets the changed PATH; the test's own environment is left as it was.
    with_shim.env["PATH"] = shim.string() + ":" + std::getenv("PATH");
    std::string id;
    {
        Harness h(with_shim);
        repo.write("b.txt", "b\n");
        auto commit = h.call("git_commit", {{"projectPath", path}, {"message", "add b"}});
        ASSERT_TRUE(commit.contains("ok")) << commit.dump();
        auto recorded = h.call("record_git_operation", {{"input",
                                                         {{"projectPath", path},
                                                          {"operation", "commit"},
                                                          {"status", "succeeded"},
                                                          {"message", ""},
                                                          {"undoTokenJson", commit["ok"]["undo"].dump()}}}});
        ASSERT_TRUE(recorded.contains("ok")) << recorded.dump();
        id = recorded["ok"]["id"];
        // Arming waits until the commit and its journal entry are complete, so that the recovery
        // is the first write that can hang.
        write_text(armed, "");
        // Sent without waiting for the reply, because the undo hangs and the test has to go on to
        // kill the process meanwhile.
        h.send_line(Json{{"id", 999}, {"cmd", "recover_git_operation"},
                         {"args", {{"projectPath", path}, {"recordId", id}}}}.dump());
        // Until the hung git has written its pid whole.
        ASSERT_TRUE(eventually(
            [&] { return std::filesystem::exists(marker) && read_text(marker).ends_with("\n"); },
            std::chrono::seconds(60)));
        h.signal_and_wait(SIGKILL);
    }
    // The hung git was left in its own group by the killed process; end it.
    auto pid = std::stoi(read_text(marker));
    ::kill(pid, SIGKILL);
    // Read before the restart, so that a ref moved by the new process, at startup or on the second
    // attempt, would show up in the comparison below.
    auto head = repo.git({"rev-parse", "HEAD"});
    // Started without the shim, so an undo attempted now would not hang but could really move
    // HEAD.
    Harness h(options());
    auto again = h.call("recover_git_operation", {{"projectPath", path}, {"recordId", id}});
    EXPECT_EQ(again["err"]["message"], "This recovery point is no longer available.");
    EXPECT_EQ(again["err"]["raw"], "recovery status is recovering");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Every command of the git writes answers through the harness; failures of
// git commands are error objects, argument failures plain texts.
TEST_F(GitWritesBlackBox, EveryCommandAnswers) {
    // An existing directory that is no git repository, which gives every command in the table a
    // reason to fail.
    auto plain = dir / "plain";
    std::filesystem::create_directories(plain);
    Harness h(options());
    std::string const p = plain.string();
    Json const token = {{"op", "commit"}, {"prevSha", "x"}, {"undoable", true}};
    std::vector<std::pair<std::string, Json>> calls = {
        {"git_commit", {{"projectPath", p}, {"message", "m"}}},
        {"git_commit_selected", {{"projectPath", p}, {"message", "m"}, {"selectedPaths", {"a"}}}},
        {"amend_commit_message", {{"projectPath", p}, {"expectedHeadSha", "x"}, {"message", "m"}}},
        {"create_branch_guarded", {{"projectPath", p}, {"name", "b"}, {"checkout", false}}},
        {"delete_branch_preview", {{"projectPath", p}, {"name", "b"}}},
        {"delete_branch_guarded", {{"projectPath", p}, {"name", "b"}, {"force", false}}},
        {"switch_branch_preview", {{"projectPath", p}, {"name", "b"}}},
        {"switch_branch_guarded", {{"projectPath", p}, {"name", "b"}}},
        {"merge_branch_preview", {{"projectPath", p}, {"source", "b"}}},
        {"merge_branch_guarded", {{"projectPath", p}, {"source", "b"}}},
        {"undo_git_op_guarded", {{"projectPath", p}, {"token", token}}},
        {"git_push_guarded", {{"projectPath", p}}},
        {"git_pull_guarded", {{"projectPath", p}}},
        {"publish_branch_guarded", {{"projectPath", p}}},
        {"recover_git_operation", {{"projectPath", p}, {"recordId", "nope"}}},
    };
    for (auto const& [cmd, args] : calls) {
        // Names the command in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(cmd);
        auto r = h.call(cmd, args);
        ASSERT_TRUE(r.contains("err")) << r.dump();
        ASSERT_TRUE(r["err"].is_object()) << r.dump();
        EXPECT_FALSE(r["err"]["message"].get<std::string>().empty());
        EXPECT_EQ(r["err"].begin().key(), "kind");
    }
    // These two answer "ok" even outside a repository: no remote, and an empty journal.
    EXPECT_EQ(h.call("git_push_preview", {{"projectPath", p}})["ok"]["remoteExists"], false);
    EXPECT_EQ(h.call("list_git_operations", {{"projectPath", p}})["ok"].size(), 0u);
    EXPECT_EQ(h.call("record_git_operation", {{"input", {{"projectPath", p}, {"operation", "x"}, {"status", "done"},
                                                         {"message", ""}}}})["err"],
              "Git operation status must be 'succeeded' or 'failed'");
    // The message argument is missing, so the error is a plain string and not an object like those
    // in the loop.
    EXPECT_TRUE(h.call("git_commit", {{"projectPath", p}})["err"].is_string());
    // Has to come last, because it turns the directory into a repository and the failures above
    // depend on it not being one.
    auto init = h.call("git_init_repository", {{"projectPath", p}});
    EXPECT_EQ(init["ok"]["message"], "Git repository initialized. Review the files before creating the first commit.");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The application killed between creating a branch and switching to it: the
// next start removes the unswitched branch, so creating it again works.
TEST_F(GitWritesBlackBox, BranchCreationKilledBeforeItsSwitchLeavesNoBranch) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    std::string const path = repo.path().string();
    Json const create = {{"projectPath", path}, {"name", "feature"},          {"fromRef", nullptr},
                         {"checkout", true},    {"fromRefIsRemote", nullptr}, {"expectedStartSha", nullptr}};
    {
        // Kills the application when it asks git for the switch; `exit 0` then ends the script.
        // The block limits the interposer to the first harness, so the later switch runs
        // undisturbed.
        GitInterposer crash(dir / "interposer", {{"switch feature", std::string(kKillWriter) + "; exit 0", ""}});
        Harness h(options());
        h.send_line(dump_json(Json{{"id", 99}, {"cmd", "create_branch_guarded"}, {"args", create}}));
        // Signal 0 delivers nothing, so the death has to come from the interposer: 128 + 9 gives
        // the expected 137.
        EXPECT_EQ(h.signal_and_wait(0), 128 + SIGKILL);
    }
    // git marks the current branch with "* ", so the two leading spaces show that feature is not
    // checked out.
    EXPECT_EQ(repo.git({"branch", "--list", "feature"}), "  feature");  // created, never switched to

    Harness again(options());
    // Checked before any call is made, so the cleanup has to belong to the start itself and not to
    // the next creation.
    EXPECT_EQ(repo.git({"branch", "--list", "feature"}), "");
    auto created = again.call("create_branch_guarded", create);
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    EXPECT_EQ(created["ok"]["message"], "Created branch \"feature\".");
    EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "feature");
    EXPECT_EQ(again.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
