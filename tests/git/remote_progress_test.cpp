/*
 * Cancels a registered push backed by a real child process, and expects the cancelled flag set,
 * the child killed and a cancelling event on the shell's output. The shell writes into a pipe,
 * which is read once the shell has been destroyed.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "git/remote_progress.h"
#include "platform/headless_shell.h"
#include "process/subprocess.h"

namespace ravel::git {
namespace {

TEST(RemoteProgress, CancelAnswersFalseForUnknownIdsAndStopsARegisteredOne) {
    int out[2];
    // Non-blocking, so that the read below fails instead of hanging when no event was written,
    // since the test still holds the write end.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        HeadlessShell shell(in, out[1], "/nonexistent", "/nonexistent");
        EXPECT_FALSE(cancel_git_remote_operation(shell, ""));
        EXPECT_FALSE(cancel_git_remote_operation(shell, "op-1"));

        // Sleeps far longer than the test needs, so a SIGKILL status comes from the cancel and not
        // a normal exit.
        auto child = spawn(SpawnOptions{.argv = {"sleep", "30"}, .out = Stdio::Null, .err = Stdio::Null});
        ASSERT_TRUE(child);
        RemoteOperationControl control;
        control.operation_id = "op-1";
        control.project_path = "/p";
        control.kind = GitRemoteOperationKind::Push;
        control.process_group->pgid = child->pid();
        register_remote_operation(control);
        EXPECT_TRUE(cancel_git_remote_operation(shell, "op-1"));
        EXPECT_TRUE(control.cancelled->load());
        auto st = child->wait();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->signal, SIGKILL);
        unregister_remote_operation("op-1");
        EXPECT_FALSE(cancel_git_remote_operation(shell, "op-1"));
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string line(buf, static_cast<std::size_t>(n));
    EXPECT_NE(line.find(R"("event":"git-remote-progress")"), std::string::npos) << line;
    // The match stops before the elapsed time, which varies between runs.
    EXPECT_NE(line.find(R"("operationId":"op-1","projectPath":"/p","kind":"push","phase":"cancelling",)"
                        R"("progressPercent":null,"elapsedMs":)"),
              std::string::npos)
        << line;
    ::close(out[0]);
    ::close(out[1]);
}

}  // namespace
}  // namespace ravel::git
