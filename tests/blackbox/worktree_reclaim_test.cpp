/*
 * Drives worktree reclaim through the application's commands and then checks the folders and git's
 * own worktree list, because a checkout is gone only when both its files and its registration are.
 * One test walks through the replies and refusals, one kills the application in the middle of a
 * reclaim and starts it again, and one reclaims under whole-second file times. In each, the
 * worktree lies under the folder that RAVELTHORN_HOME names, so the harness must be given that
 * variable.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "support/fs_personality.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/second_boundary.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

TEST(WorktreeReclaimBlackBox, ReclaimRevertAndRestoreCommands) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    std::string base = repo.commit_all("base");
    auto root = dir / "rh" / "worktrees";
    auto wt = root / "fp" / "done";
    std::filesystem::create_directories(wt.parent_path());
    repo.git({"worktree", "add", "-q", "-b", "done", wt.string()});
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    std::string const project = repo.path().string();

    auto listed = h.call("list_reclaimable_worktrees", {{"projectPath", project}});
    // The repository has two worktrees, but its main checkout must not be offered, so the size is
    // 1.
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["worktreePath"], wt.string());
    EXPECT_EQ(listed["ok"][0]["state"], "reclaimable");
    // The test stores no session for this checkout, so there is no id to report.
    EXPECT_EQ(listed["ok"][0]["sessionId"], nullptr);
    auto preview = h.call("preview_worktree_reclaim", {{"projectPath", project}, {"worktreePath", wt.string()}});
    EXPECT_EQ(preview["ok"]["state"], "reclaimable");

    // The array form of a request; then the checkout is gone.
    auto reclaimed = h.call("reclaim_worktrees", {{"requests", Json::array({Json::array({project, wt.string(), nullptr})})}});
    EXPECT_EQ(reclaimed["ok"]["removedCount"], 1) << reclaimed.dump();
    EXPECT_EQ(reclaimed["ok"]["keptCount"], 0);
    EXPECT_FALSE(std::filesystem::exists(wt));
    // A request in object form that lacks the project path fails the call as a whole, with an
    // error that names the argument and the command.
    auto bad = h.call("reclaim_worktrees", {{"requests", Json::array({Json::object({{"worktreePath", "/x"}})})}});
    EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid args `requests` for command `reclaim_worktrees`"))
        << bad.dump();

    // The session id matches nothing stored, so the refusal comes even though the sha is a real
    // commit. Comparing the dumped text also fixes the key order and the empty "raw" and "files".
    auto revert = h.call("revert_worktree_checkpoint",
                         {{"sessionId", "nope"}, {"projectPath", project}, {"worktreePath", wt.string()},
                          {"branch", "done"}, {"sha", base}, {"expectedHead", base}});
    EXPECT_EQ(revert["err"].dump(),
              R"({"kind":"protectedBranch","message":"Reset is unavailable because the closed session no longer exists.","raw":"","files":[]})");

    // The path given is the project's main checkout, not a separate worktree, and that is the
    // ground for the refusal.
    auto restore = h.call("studio_restore_turn", {{"worktreePath", project}, {"targetSha", base}});
    EXPECT_EQ(restore["err"]["code"], "notAnIsolatedWorkspace") << restore.dump();
    EXPECT_EQ(restore["err"]["detail"], "");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The application killed right after git moved the checkout into
// ".cleanup-staging": the next start removes it with its registration, so its
// branch is free again; the user's own entry there stays.
TEST(WorktreeReclaimBlackBox, AReclaimKilledWhileItsCheckoutIsStagedIsFinishedAtTheNextStart) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    auto root = dir / "rh" / "worktrees";
    auto wt = root / "fp" / "done";
    std::filesystem::create_directories(wt.parent_path());
    repo.git({"worktree", "add", "-q", "-b", "done", wt.string()});
    write_text(root / ".cleanup-staging" / "mine.txt", "mine");
    // Both starts share these options, so the second finds the data and worktree folders the first
    // left behind.
    Harness::Options const options{
        .data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    std::string const project = repo.path().string();
    auto const victim = dir / "victim.pid";
    {
        // The interposer lives only in this block, so the second start runs without it. It reads
        // the process to kill from a file because the pid is not known until the harness is up;
        // the file must therefore be written before the command is sent.
        GitInterposer interposer(dir / "interposer", {{"worktree move", "", kill_process_in(victim)}});
        Harness h(options);
        write_text(victim, std::to_string(h.pid()));
        Json const call = {{"id", 1},
                           {"cmd", "reclaim_worktrees"},
                           {"args", {{"requests", Json::array({Json::array({project, wt.string(), nullptr})})}}}};
        // Sent without waiting for a reply, since the process dies before it can answer.
        h.send_line(dump_json(call));
        // Death by SIGKILL shows as 128 + 9 = 137; an ordinary exit here would mean that the kill
        // never happened.
        ASSERT_EQ(h.signal_and_wait(0), 128 + SIGKILL) << h.stderr_text();
    }
    // Shows that the kill came after git had moved the checkout and recorded the new place.
    // Without this the checks below could pass with nothing left to finish.
    ASSERT_NE(repo.git({"worktree", "list", "--porcelain"}).find(".cleanup-staging"), std::string::npos);

    Harness h(options);
    // No polling here: the cleanup must be done by the time the harness has been constructed.
    EXPECT_FALSE(std::filesystem::exists(wt));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(".cleanup-staging"), std::string::npos);
    EXPECT_EQ(names_in(root / ".cleanup-staging"), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(read_text(root / ".cleanup-staging" / "mine.txt"), "mine");
    // Git refuses to delete a branch that a registered worktree has checked out, so this step
    // depends on the registration being gone.
    repo.git({"branch", "-D", "done"});
    EXPECT_EQ(h.call("list_reclaimable_worktrees", {{"projectPath", project}})["ok"], Json::array());
    EXPECT_EQ(h.close_and_wait(), 0);
}

// On a folder whose file times are whole seconds (ext3, HFS+, sshfs), a
// checkout reclaimed in the second of its last change: every time in it
// tells only that second, in which the reclaim began too. It is removed
// with its registration, and nothing of it is kept. Rounds whose work
// spilled into the next second (a slow machine) are made again.
TEST(WorktreeReclaimBlackBox, ACheckoutReclaimedInTheSecondOfItsLastChangeGoesOnWholeSecondTimes) {
    TempDir dir;
    GitRepo repo(dir / "project");
    repo.write("a.txt", "a\n");
    repo.commit_all("base");
    auto const root = dir / "rh" / "worktrees";
    std::filesystem::create_directories(root / "fp");
    auto env = FsPersonality{dir / "rh", "whole-seconds"}.env();
    env["RAVELTHORN_HOME"] = (dir / "rh").string();
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = env});
    std::string const project = repo.path().string();
    // Each round has its own branch and path, so whatever an abandoned round leaves cannot clash
    // with the next one.
    for (int round = 0; round < 3; ++round) {
        std::string const branch = "done-" + std::to_string(round);
        auto const wt = root / "fp" / branch;
        // Starting right at a new second leaves nearly all of it for making the checkout.
        std::int64_t const made = wait_for_a_new_second();
        repo.git({"worktree", "add", "-q", "-b", branch, wt.string()});
        // Read after the checkout is made and before the reclaim is sent. If made is 100 and began
        // is 100, both fell in one second and the round counts; if began is 101, the round proves
        // nothing.
        std::int64_t const began = current_second();
        auto reclaimed = h.call("reclaim_worktrees", {{"requests", Json::array({Json::array({project, wt.string(), nullptr})})}});
        // The reclaim has already run by now, but its result is ignored when the second has
        // changed.
        if (began != made) continue;
        EXPECT_EQ(reclaimed["ok"]["removedCount"], 1) << reclaimed.dump();
        EXPECT_EQ(reclaimed["ok"]["items"][0]["reason"], nullptr) << reclaimed.dump();
        EXPECT_FALSE(std::filesystem::exists(wt));
        EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(wt.string()), std::string::npos);
        EXPECT_EQ(h.close_and_wait(), 0);
        return;
    }
    // Reached only when all three rounds spilled over, so the test is skipped rather than passed
    // without having checked the case.
    GTEST_SKIP() << "this machine could not make a checkout and begin its reclaim within one second";
}

}  // namespace
}  // namespace ravel::test
