// The application killed while it holds a lock file of git's own name (a
// checkout's HEAD.lock, the index.lock of a hunk action), then started again:
// the lock is gone before the first command is answered, git works in the
// repository, and the same command through the application succeeds. A lock
// of git's own is never removed and keeps its busy answer.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace stdfs = std::filesystem;

struct GitLockCrash : ::testing::Test {
    TempDir dir;
    stdfs::path const pid_file = dir / "app.pid";
    stdfs::path const killed = dir / "killed";

    Harness::Options options() const {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }

    // The application with a git on its PATH that, at the first call made
    // while condition holds (a shell test), kills the application and ends
    // without running git: the application dies in that call with what it
    // holds.
    Harness::Options killing_at(std::string const& condition) const {
        auto const bin = dir / "bin";
        stdfs::create_directories(bin);
        write_text(bin / "git",
                   fmt::format("#!/bin/sh\nreal='{}'\n"
                               "if [ ! -e '{}' ] && {}; then\n"
                               "  : > '{}'\n  {}\n  exit 1\nfi\n"
                               "exec \"$real\" \"$@\"\n",
                               real_git(std::getenv("PATH") ? std::getenv("PATH") : ""), killed.string(), condition,
                               killed.string(), kill_process_in(pid_file)));
        stdfs::permissions(bin / "git", stdfs::perms::owner_all);
        auto o = options();
        o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
        return o;
    }

    // Sends a call and waits until the killing git has struck; the
    // application is then stopped inside that git call.
    void killed_during(Harness& h, std::string const& cmd, Json const& args) const {
        write_text(pid_file, std::to_string(h.pid()));
        h.send_line(Json{{"id", 900}, {"cmd", cmd}, {"args", args}}.dump());
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stdfs::exists(killed) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(stdfs::exists(killed)) << "the application never reached the held lock";
        EXPECT_NE(h.signal_and_wait(SIGKILL), 0);
    }
};

// Killed while the commit holds the checkout's HEAD lock: before its branch
// move (nothing was committed) and after it (the index had not followed).
TEST_F(GitLockCrash, ACommitKilledHoldingTheHeadLockLeavesNothingThatBlocks) {
    struct Case {
        char const* name;
        bool after_move;
    };
    for (Case const c : {Case{"before the branch move", false}, Case{"after the branch move", true}}) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(dir / "project");
        stdfs::remove(killed);
        GitRepo repo = committed_repo(dir / "project");
        std::string const parent = repo.git({"rev-parse", "HEAD"});
        repo.write("a.txt", "two\n");
        repo.write("new.txt", "new\n");
        auto const head_lock = repo.path() / ".git" / "HEAD.lock";
        // The application's own record, not a HEAD.lock git takes meanwhile.
        std::string condition = fmt::format("grep -qs ravelthorn-guarded-git-transaction '{}'", head_lock.string());
        if (c.after_move)
            condition += fmt::format(" && [ \"$(\"$real\" -C '{}' rev-parse refs/heads/main)\" != '{}' ]",
                                     repo.path().string(), parent);
        {
            Harness h(killing_at(condition));
            killed_during(h, "git_commit", {{"projectPath", repo.path().string()}, {"message", "two"}});
        }
        ASSERT_TRUE(stdfs::exists(head_lock)) << "the application was not stopped holding its lock";
        ASSERT_EQ(repo.git({"rev-parse", "main"}) != parent, c.after_move);

        Harness h(options());
        EXPECT_FALSE(stdfs::exists(head_lock));
        EXPECT_FALSE(stdfs::exists(repo.path() / ".git" / "index.lock"));
        if (c.after_move) {
            // The commit stands and the index is the committed tree: nothing
            // shows as staged, and committing again finds nothing new.
            EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
            auto again = h.call("git_commit", {{"projectPath", repo.path().string()}, {"message", "two"}});
            EXPECT_EQ(again["err"]["kind"], "nothingToCommit") << again.dump();
            EXPECT_EQ(repo.git({"rev-list", "--count", "main"}), "2");
            repo.write("a.txt", "three\n");
        }
        auto commit = h.call("git_commit", {{"projectPath", repo.path().string()}, {"message", "through the app"}});
        ASSERT_TRUE(commit.contains("ok")) << commit.dump();
        EXPECT_EQ(commit["ok"]["message"], "Committed on \"main\". Nothing was merged.");
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
        EXPECT_EQ(repo.try_git({"commit", "-q", "--allow-empty", "-m", "in a terminal"}).code, 0);
        EXPECT_EQ(h.close_and_wait(), 0);
    }
}

// Killed while a hunk action holds the index lock it published under.
TEST_F(GitLockCrash, AHunkActionKilledHoldingTheIndexLockLeavesNothingThatBlocks) {
    GitRepo repo = committed_repo(dir / "project", "f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    std::string const path = repo.path().string();
    auto const index_lock = repo.path() / ".git" / "index.lock";
    auto stage_first_hunk = [&](Harness& h) {
        auto diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}});
        EXPECT_TRUE(diff.contains("ok")) << diff.dump();
        return Json{{"projectPath", path},
                    {"path", "f.txt"},
                    {"hunkId", diff["ok"]["hunks"][0]["id"]},
                    {"expectedProof", diff["ok"]["proof"]}};
    };
    {
        // The hunk action's own record, not the index.lock of a git refreshing the index.
        Harness h(killing_at(fmt::format("grep -qs ravelthorn-index-publication '{}'", index_lock.string())));
        auto args = stage_first_hunk(h);
        killed_during(h, "stage_git_hunk", args);
    }
    ASSERT_TRUE(stdfs::exists(index_lock)) << "the application was not stopped holding its lock";

    Harness h(options());
    EXPECT_FALSE(stdfs::exists(index_lock));
    // The published index stands whole: the first hunk is staged.
    auto changes = h.call("get_git_changes", {{"projectPath", path}});
    EXPECT_EQ(changes["ok"]["stagedCount"], 1) << changes.dump();
    auto staged = h.call("stage_git_hunk", stage_first_hunk(h));
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(staged["ok"]["message"], "Staged one hunk in f.txt.");
    EXPECT_EQ(repo.try_git({"commit", "-q", "-m", "in a terminal"}).code, 0);
    EXPECT_EQ(repo.git({"show", "HEAD:f.txt"}), "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Locks of git's own survive the start untouched and keep their busy answers
// (never "Branch … moved"); a half-written record of a dead writer beside
// them never stands in the way once git's lock is gone.
TEST_F(GitLockCrash, GitsOwnLocksAreKeptAndAnsweredAsBusy) {
    GitRepo repo = committed_repo(dir / "project", "f.txt", "1\n2\n3\n");
    repo.write("f.txt", "one\n2\n3\n");
    std::string const path = repo.path().string();
    auto const git_dir = repo.path() / ".git";
    std::string const dirc = std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(20, '\x11');
    write_text(git_dir / "index.lock", dirc);
    write_text(git_dir / "HEAD.lock", repo.git({"rev-parse", "HEAD"}) + "\n");
    write_text(git_dir / stranded_temporary_name("index.lock"), "{\"schemaVersion\":1,\"kind\"");

    Harness h(options());
    EXPECT_EQ(read_text(git_dir / "index.lock"), dirc);
    EXPECT_TRUE(stdfs::exists(git_dir / "HEAD.lock"));
    auto diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}});
    ASSERT_TRUE(diff.contains("ok")) << diff.dump();
    Json const args{{"projectPath", path},
                    {"path", "f.txt"},
                    {"hunkId", diff["ok"]["hunks"][0]["id"]},
                    {"expectedProof", diff["ok"]["proof"]}};
    auto busy = h.call("stage_git_hunk", args);
    EXPECT_EQ(busy["err"]["message"],
              "Git is already updating the staged-file selection. Wait for it to finish, then refresh Git.")
        << busy.dump();
    EXPECT_EQ(read_text(git_dir / "index.lock"), dirc);

    // git's index process has ended and the user removed what it left.
    stdfs::remove(git_dir / "index.lock");
    auto commit = h.call("git_commit", {{"projectPath", path}, {"message", "one"}});
    EXPECT_EQ(commit["err"]["message"], "Another Git operation is changing this checkout. Try again after it finishes.")
        << commit.dump();
    EXPECT_TRUE(stdfs::exists(git_dir / "HEAD.lock"));
    stdfs::remove(git_dir / "HEAD.lock");
    auto staged = h.call("stage_git_hunk", args);
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    repo.write("f.txt", "one\n2\nthree\n");
    auto committed = h.call("git_commit", {{"projectPath", path}, {"message", "one"}});
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    EXPECT_FALSE(stdfs::exists(git_dir / "index.lock"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
