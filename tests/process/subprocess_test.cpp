#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/subprocess.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(std::string script) { return SpawnOptions{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(Subprocess, CollectsBothOutputsAndTheExitCode) {
    auto out = run_with_deadline(sh("printf out; printf err >&2; exit 3"), 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "out");
    EXPECT_EQ(out->stderr_text, "err");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->status.describe(), "exit status: 3");
}

TEST(Subprocess, FeedsInputAndRunsInTheGivenDirectory) {
    test::TempDir dir;
    SpawnOptions o = sh("cat; pwd");
    o.cwd = dir.path();
    auto out = run_with_deadline(o, 10s, std::string(200000, 'x'));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, std::string(200000, 'x') + dir.path().string() + "\n");
}

TEST(Subprocess, DeadlineKillsTheWholeGroupIncludingGrandchildren) {
    test::TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    auto out = run_with_deadline(sh("sleep 30 & echo $! > " + pidfile.string() + "; wait"), 300ms);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status.signal, SIGKILL);
    pid_t grandchild = std::stoi(test::read_text(pidfile));
    // The grandchild was in the group; give init a moment to reap it.
    for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) ::usleep(10000);
    EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST(Subprocess, ChildLeadsItsOwnGroupAndMissingProgramsFail) {
    auto child = spawn(SpawnOptions{.argv = {"sleep", "5"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_TRUE(child->signal_group(SIGTERM));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
    EXPECT_FALSE(child->signal(SIGTERM));
    EXPECT_FALSE(spawn(SpawnOptions{.argv = {"no-such-program-anywhere"}}));
}

}  // namespace
}  // namespace ravel
