/*
 * Runs real shell commands through the one-shot supervisor and checks what it returns and which
 * processes it leaves behind. The fixture's helper builds a request for /bin/sh, and the
 * supervisor records the child in a ledger, collects both output streams and clears up the process
 * group. Background processes write their PID to a file, which lets a test look them up in /proc
 * afterwards. A stub ledger covers the case where the child cannot be recorded, and the last test
 * goes through the application-level command with its lock and guard.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "agent_config/oneshot_supervisor.h"
#include "app_state/app_state.h"
#include "runtime/task_pool.h"
#include "worktree/worktree_fixture.h"

namespace ravel::agent_config {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// True while pid names a process that has not ended (a zombie has ended),
// waiting up to two seconds for a killed one to go.
bool still_runs(pid_t pid) {
    // Polling is needed because a killed process may take a moment to disappear; one that survives
    // the deadline is reported as running.
    auto const until = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::string const stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name in parentheses, and that name may itself hold
        // spaces or parentheses, so the search starts from the end. In "42 (sh) S 1" the last ')'
        // is at index 6 and the state at index 8. Text without a ')' counts as an ended process.
        auto close = stat.rfind(')');
        bool const runs = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
        if (!runs || Clock::now() > until) return runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One-shot runs against the application's ledger in a temporary data folder.
struct OneshotTest : test::StateFixture {
    std::shared_ptr<OneshotLedger> ledger = system_oneshot_ledger();

    // The default limit of 20 seconds is shorter than the 30-second sleeps used below, so a group
    // that is not cleared up shows as a failure instead of a long wait.
    std::expected<OneshotResult, std::string> run_sh(std::string const& script,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        OneshotRequest request;
        request.program = "/bin/sh";
        request.args = {"-c", script};
        request.working_directory = project();
        request.time_limit = limit;
        return supervise_oneshot_command(std::move(request), ledger);
    }
    // Counts the .json files of the ledger. If the folder cannot be opened, the iterator equals
    // the end at once and the count is zero.
    std::size_t ledger_records() {
        std::error_code ec;
        std::size_t count = 0;
        for (fs::directory_iterator it(dir / "data" / "process-ownership" / "v1", ec), end; !ec && it != end; ++it)
            if (it->path().extension() == ".json") ++count;
        return count;
    }
};

TEST_F(OneshotTest, OutputIsCappedPerStream) {
    // Standard output gets exactly 4194304 bytes and standard error one more. Only the second is
    // cut and marked, which shows that the limit is inclusive and that each stream has its own.
    auto exact = run_sh("head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194305 /dev/zero | tr '\\0' b >&2");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->stdout_text, std::string(4194304, 'a'));
    EXPECT_EQ(exact->stderr_text, std::string(4194304, 'b') + "\n[output truncated after 4194304 bytes]");
    EXPECT_EQ(exact->exit_code, 0);
    EXPECT_EQ(ledger_records(), 0u) << "the record is settled after the run";
}

TEST_F(OneshotTest, ExitCodesSignalsAndInvalidText) {
    // The shell's \377 is the byte 0xFF, which is never valid in UTF-8; it comes back as U+FFFD,
    // the bytes EF BF BD. A non-zero exit code is still a successful run.
    auto three = run_sh("printf 'a\\377b'; exit 3");
    ASSERT_TRUE(three) << three.error();
    EXPECT_EQ(three->exit_code, 3);
    // The literal is split because a hex escape takes every hex digit that follows, so "\xBDb"
    // would be read as one escape.
    EXPECT_EQ(three->stdout_text, "a\xEF\xBF\xBD" "b");
    auto killed = run_sh("kill -9 $$");
    ASSERT_TRUE(killed) << killed.error();
    // Death by a signal has no exit code. The result is still a value, with the code absent here
    // and null in the JSON below.
    EXPECT_EQ(killed->exit_code, std::nullopt);
    EXPECT_EQ(json::write(*killed), Json::parse(R"({"stdout":"","stderr":"","exit_code":null})"));
}

TEST_F(OneshotTest, WhatTheLeaderLeftInItsGroupIsKilled) {
    fs::path const pid_file = dir / "bg.pid";
    auto started = Clock::now();
    // The sleep's output is redirected so that it does not hold the pipes open; only killing the
    // group can end it early. The shell prints "done" and exits at once.
    auto result = run_sh("sleep 30 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; echo done");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_text, "done\n");
    // Ten seconds is well below the sleep's thirty, so passing means the supervisor did not wait
    // for it.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    pid_t const background = std::stoi(test::read_text(pid_file));
    EXPECT_FALSE(still_runs(background)) << "the background sleep is gone";
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(OneshotTest, TimeLimitKillsTheGroup) {
    fs::path const pid_file = dir / "bg.pid";
    // Here the leader itself sleeps and the background process keeps the pipes, so neither stream
    // closes before the limit. The result is an error without partial output, and 1000 ms is
    // reported as 1s.
    auto result = run_sh("sleep 30 & echo $! > " + pid_file.string() + "; sleep 30", std::chrono::milliseconds(1000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command timed out after 1s");
    EXPECT_FALSE(still_runs(std::stoi(test::read_text(pid_file))));
    EXPECT_EQ(ledger_records(), 0u);
}

TEST_F(OneshotTest, AProcessOutsideTheGroupHoldingAPipeEndsTheReaderWait) {
    fs::path const pid_file = dir / "escaped.pid";
    // setsid moves the process into a new session and so out of the group that gets killed, while
    // it still holds the inherited pipes. The exec keeps the PID written just before, so the file
    // names the sleep itself, and the 0.2-second pause gives it time to write. The test must kill
    // it afterwards, since the supervisor's group kill does not reach it.
    auto result = run_sh("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 30' & sleep 0.2; echo out");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command stdout reader did not close after process-group shutdown");
    ::kill(std::stoi(test::read_text(pid_file)), SIGKILL);
}

TEST_F(OneshotTest, SpawnFailureWritesNoRecord) {
    OneshotRequest request;
    request.program = "/bin/sh";
    // The program exists, so the missing folder is the only reason for the failure.
    request.working_directory = dir / "missing";
    auto result = supervise_oneshot_command(std::move(request), ledger);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to run command: No such file or directory (os error 2)");
    EXPECT_EQ(ledger_records(), 0u);
}

// A ledger that cannot record the child: the child is killed and reaped.
class RefusingLedger final : public OneshotLedger {
public:
    std::expected<agents::RegistrationPtr, std::string> register_workspace(std::uint32_t pid, pid_tracker::OwnedProcessKind,
                                                                           fs::path const&) override {
        // Keeps the PID before refusing, so the test can name it in the expected message and check
        // that the process is gone.
        pid_ = static_cast<pid_t>(pid);
        return std::unexpected(std::string("disk full"));
    }
    std::expected<agents::RegistrationPtr, std::string> register_session_workspace(std::uint32_t, pid_tracker::OwnedProcessKind,
                                                                                   std::string const&, fs::path const&) override {
        // This and the overrides below only complete the interface; their text differs from "disk
        // full", which is the one the test expects.
        return std::unexpected(std::string("unused"));
    }
    std::expected<std::unique_ptr<agents::ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const&, std::chrono::milliseconds) override {
        return std::unexpected(std::string("unused"));
    }
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(pid_tracker::ProcessRegistration const&) override {
        return std::unexpected(std::string("unused"));
    }
    pid_t pid_ = 0;
};

TEST_F(OneshotTest, ALedgerRefusalKillsTheChild) {
    auto refusing = std::make_shared<RefusingLedger>();
    OneshotRequest request;
    request.program = "/bin/sh";
    // The sleep outlasts the two seconds that still_runs waits, so the child cannot pass the check
    // by finishing on its own.
    request.args = {"-c", "sleep 30"};
    request.working_directory = project();
    auto result = supervise_oneshot_command(std::move(request), refusing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not persist ownership for spawned PID " + std::to_string(refusing->pid_) + ": disk full");
    EXPECT_FALSE(still_runs(refusing->pid_));
}

TEST_F(OneshotTest, TheCommandNeedsAClaudePathAndTheGuard) {
    TaskPool pool;
    // No path is configured yet, so the command fails before it starts a process.
    EXPECT_EQ(run_oneshot_command(*state, pool, ledger, project().string(), {}).error(), "Claude binary not found");
    EXPECT_TRUE(state->worktree_lifecycle_lock->try_lock()) << "the guard was released";
    *state->claude_binary_override.lock() = "/bin/echo";
    // /bin/echo takes the place of the binary: -n reaches it as an option, so the output has no
    // newline.
    auto echoed = run_oneshot_command(*state, pool, ledger, project().string(), {"-n", "hi there"});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->stdout_text, "hi there");

    add_receipt(checkout("owned"));
    switch_supervised(true);
    // The path is still set, so this refusal can only come from the guard.
    auto refused = run_oneshot_command(*state, pool, ledger, project().string(), {"x"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Supervised Git integration run-1 owns")) << refused.error();
}

}  // namespace
}  // namespace ravel::agent_config
