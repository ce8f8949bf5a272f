/*
 * Runs shell commands as approved gates in a Git worktree and checks that the caller's result, the
 * stored execution row, the registry of active gates and the process group agree. A gate has to
 * pass checks of its path, snapshot and worktree; its command then runs until it exits, hits its
 * deadline or is cancelled, after which the row is settled and the execution id freed. A canceller
 * may work from another thread, or settle a retained gate that no longer has a process. The pipe
 * reader and the judgement of stored rows are tested by themselves, without a running gate.
 */
#include "orchestration/gates/command_gate_execution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "orchestration/gates/command_gate_cancel.h"
#include "orchestration/gates/command_gate_run.h"
#include "orchestration/gates/gate_fixture.h"
#include "orchestration/store/command_executions.h"
#include "process/absence_proofs.h"

namespace ravel::orchestration::test {
namespace {

using ravel::test::read_text;
using ravel::test::write_text;

TEST(CommandGatePipe, KeepsTwoMebibytesAndMarksOnlyWhatWentOver) {
    struct Case {
        std::size_t written;
        bool marked;
    };
    // The first case fills the limit exactly and stays unmarked. 3 MiB is cut to 2 MiB in total,
    // mark included, so the output that is kept falls short of the limit by the length of the
    // mark.
    Case const cases[] = {{kCommandGateOutputLimit, false}, {3 * 1024 * 1024, true}, {10, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // A pipe normally holds far less than 2 MiB, so writing on this thread would block with
        // nobody reading. The reader also has to drain what it discards: if it stopped at the
        // limit, the writer would stay blocked and join() would not return.
        std::thread writer([&] {
            std::string const data(c.written, 'a');
            std::size_t off = 0;
            while (off < data.size()) {
                ssize_t w = ::write(fds[1], data.data() + off, data.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            ::close(fds[1]);
        });
        auto got = read_command_gate_pipe(fds[0], -1);
        writer.join();
        ::close(fds[0]);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), std::min(c.written, kCommandGateOutputLimit));
        EXPECT_EQ(got->ends_with(kCommandGateTruncationMark), c.marked);
    }
}

struct ResultCase;

class CommandGateExecutionTest : public GateFixture {
protected:
    /// Runs each case's script as an approved gate and checks the result
    /// returned, the result stored and the process group gone.
    void check(std::vector<ResultCase> const& cases);

    std::string stored_result(std::string const& execution_id) {
        return scalar(fmt::format("SELECT result_json FROM orchestration_command_executions WHERE execution_id = '{}'",
                                  execution_id));
    }
};

// The result fields a case checks.
struct ResultCase {
    std::string script;
    bool success;
    // Empty when the deadline stopped the gate, even if the shell itself had already exited.
    std::optional<int> exit_code;
    bool timed_out;
    std::string stdout_text;
    // Searched for within stderr, so an empty string matches whatever was written there.
    std::string stderr_part;
};

class ShortDeadlineGateTest : public CommandGateExecutionTest {
protected:
    // Long enough for the helper's login shell to work out PATH on a busy
    // machine (seconds) before the command prints; the commands sleep longer.
    void SetUp() override {
        // Set before the base SetUp, so that it is in place while the fixture is built. 12 s is
        // well under the 30 s sleeps.
        frozen_timeout_ms = 12000;
        CommandGateExecutionTest::SetUp();
    }
};

TEST_F(CommandGateExecutionTest, RunsTheApprovedCommandAndStoresExactlyWhatItReturns) {
    // The byte 0xFF (octal 377) is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
    // The touch case exits with 0 yet fails, since the worktree must also be clean after the
    // command and the new file makes it dirty.
    check({
        {"printf 'hi\\377'; echo warn >&2", true, 0, false, "hi\xEF\xBF\xBD", "warn\n"},
        {"exit 3", false, 3, false, "", ""},
        {"touch made-by-gate", false, 0, false, "", "Command gate requires a clean frozen worktree: "},
    });
}

TEST_F(ShortDeadlineGateTest, ADeadlineStopsTheWholeGroup) {
    check({
        {"echo begun; sleep 30", false, std::nullopt, true, "begun\n", ""},
        // The shell exits, but its background child keeps the output open.
        {"sleep 30 & echo started", false, std::nullopt, true, "started\n", ""},
    });
}

void CommandGateExecutionTest::check(std::vector<ResultCase> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = execute(approved(c.script));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->success, c.success);
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->timed_out, c.timed_out);
        EXPECT_FALSE(result->cancelled);
        EXPECT_EQ(result->stdout_text, c.stdout_text);
        EXPECT_NE(result->stderr_text.find(c.stderr_part), std::string::npos) << result->stderr_text;
        // The status says that the execution has ended, not that the command passed: exit 3 and a
        // timeout are stored as completed too.
        EXPECT_EQ(execution_status(result->execution_id), "completed");
        EXPECT_EQ(parse_json(stored_result(result->execution_id)).value(), command_gate_result_json(*result));
        EXPECT_EQ(state->command_gate_runs->find(result->execution_id), nullptr);
        EXPECT_TRUE(pid_tracker::prove_orchestration_command_gate_process_absent(result->execution_id));
        // A file left by one script would make the next case fail the clean-worktree check.
        repo->git({"clean", "-fdq"});
    }
}

TEST_F(CommandGateExecutionTest, AGrantRunsOnceAndIsReplayedAfterwards) {
    // Kept outside the worktree, so that the file does not count as a change there.
    std::string const counter = (dir_ / "count").string();
    auto input = approved("echo run >> '" + counter + "'");
    input.execution_id = "first";
    auto first = execute(input);
    ASSERT_TRUE(first) << first.error();
    // Same approval, new execution id: the grant is used up, so the result of the first run is
    // returned.
    input.execution_id = "second";
    auto replay = execute(input);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->execution_id, "first");
    EXPECT_EQ(read_text(counter), "run\n");
    EXPECT_EQ(state->command_gate_runs->find("second"), nullptr);
}

TEST_F(CommandGateExecutionTest, RefusesBeforeAnythingRunsAndFreesTheExecutionId) {
    struct Case {
        std::string name;
        std::function<void(OrchestrationCommandGateInput&)> change;
        std::string want_prefix;
    };
    std::string const untracked = (dir_ / "wt" / "untracked").string();
    Case const cases[] = {
        {"blank path", [](auto& in) { in.project_path = "  "; }, "Project path cannot be empty"},
        {"missing path", [&](auto& in) { in.project_path = (dir_ / "nowhere").string(); },
         "Cannot resolve command gate project path '"},
        {"not a worktree", [&](auto& in) { in.project_path = project; },
         "Command gate cwd is not a Git worktree: " + project},
        {"stale snapshot", [](auto& in) { in.snapshot_sha = std::string(40, '0'); },
         "Command gate snapshot is stale: approved " + std::string(40, '0') + ", current HEAD is "},
        {"dirty worktree", [&](auto&) { write_text(untracked, "x"); },
         "Command gate requires a clean frozen worktree: " + worktree},
        {"zero timeout", [](auto& in) { in.timeout_ms = 0; },
         std::string(kRefused) + "timeoutMs must fit the positive durable integer range"},
        {"other command", [](auto& in) { in.command = "sh other.sh"; }, std::string(kRefused)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = approved("echo never");
        // The same id is used in each round, so one that stayed reserved would make the next round
        // fail as already active.
        input.execution_id = "refused";
        c.change(input);
        auto result = execute(input);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.want_prefix)) << result.error();
        EXPECT_EQ(execution_status("refused"), "");
        EXPECT_EQ(state->command_gate_runs->find("refused"), nullptr);
        std::filesystem::remove(untracked);
    }
}

TEST_F(CommandGateExecutionTest, CancellingStopsTheGroupAndSettlesTheGateBeforeAnswering) {
    auto input = approved("sleep 30");
    input.execution_id = "long";
    // input is captured by reference and declared first, so it outlives the thread. On an early
    // return the destructor of the future waits for the gate to end.
    auto running = std::async(std::launch::async, [&] { return execute(input); });
    // Wait until the helper's group is published.
    for (int i = 0; i < 2000; ++i) {
        if (auto h = state->command_gate_runs->find("long")) {
            // The pid is published from the thread that runs the gate, hence the lock. The loop
            // gives up after 2000 waits of 5 ms, about 10 s, and goes on without failing.
            std::lock_guard lock(h->process_mutex);
            if (h->process.pid) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(execute(input).error(), "Command gate executionId long is already active");

    struct Case {
        std::string run_id;
        std::string want;
    };
    // A blank run id is an error, while a run without gates is a success with a count of zero.
    Case const runs[] = {{"  ", "Command gate runId cannot be empty"}, {"other-run", "0"}};
    for (auto const& c : runs) {
        auto n = cancel_orchestration_command_gates_for_run(*state, c.run_id);
        EXPECT_EQ(n ? std::to_string(*n) : n.error(), c.want);
    }
    EXPECT_EQ(orchestration_cancel_command_gate(*state, "unknown"), false);
    EXPECT_EQ(orchestration_cancel_command_gate(*state, std::string(129, 'a')).error(),
              "Command gate executionId cannot exceed 128 bytes");

    auto const started = std::chrono::steady_clock::now();
    auto cancelled = cancel_orchestration_command_gates_for_run(*state, " " + run.id + " ");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, 1u);
    // Less than the 30 s sleep, so the command was stopped and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->exit_code, std::nullopt);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(execution_status("long"), "completed");
    EXPECT_EQ(state->command_gate_runs->find("long"), nullptr);
}

TEST_F(CommandGateExecutionTest, ARetainedGateIsRecoveredByItsCanceller) {
    auto input = approved("echo never");
    CommandGateRequest const request{run.id, "check", 1, "check", head, input.approval_id, worktree, input.command,
                                     input.timeout_ms, "orphan"};
    // Records the execution without starting a process, which gives the state of a gate whose
    // owner went away.
    ASSERT_TRUE(authorize_orchestration_command_execution(*db, request));
    CommandGateRunHandle handle;
    {
        // What reserve() returned goes away with the block, while the copied handle lives on.
        // Since nothing settled the gate before that, it becomes retained and not retired, and its
        // canceller can still find it.
        auto gate = state->command_gate_runs->reserve("orphan", CommandGateOwner::make(run.id, "check", 1).value());
        ASSERT_TRUE(gate);
        handle = gate->first;
    }
    ASSERT_TRUE(handle->is_retained());
    auto cancelled = orchestration_cancel_command_gate(*state, "orphan");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(*cancelled);
    EXPECT_EQ(execution_status("orphan"), "failed");
    EXPECT_EQ(scalar("SELECT error_message FROM orchestration_command_executions WHERE execution_id = 'orphan'"),
              "command execution owner was interrupted after its exact process was proven absent");
    EXPECT_TRUE(handle->is_retired());
    EXPECT_FALSE(handle->is_retained());
    EXPECT_EQ(state->command_gate_runs->find("orphan"), nullptr);
}

TEST(CommandGateDurableProof, JudgesTheStoredRowBeforeARetainedGateIsRetired) {
    auto owner = CommandGateOwner::make("r", "s", 1).value();
    struct Case {
        std::string name;
        CommandGateDurableExecutionProof proof;
        std::string want;
    };
    auto row = [](std::string status, std::optional<std::string> result, std::optional<std::string> error,
                  std::optional<std::int64_t> at, std::int64_t attempt = 1) {
        return CommandGateDurableExecutionProof{"h", "r", "s", attempt, std::move(status), std::move(result),
                                                std::move(error), at};
    };
    // A completed row needs a timestamp and a result that parses; {} is enough, as the fields
    // inside are not looked at. A failed row needs an error text that is not blank. A reserved or
    // unknown status proves nothing, even with a timestamp.
    Case const cases[] = {
        {"completed with any JSON", row("completed", "{}", std::nullopt, 5), "ok"},
        {"completed with bad JSON", row("completed", "{", std::nullopt, 5), "Completed command result is invalid: "},
        {"completed without result", row("completed", std::nullopt, std::nullopt, 5),
         "Completed durable command execution has no result payload"},
        {"no timestamp", row("completed", "{}", std::nullopt, std::nullopt),
         "Durable command execution remains completed without a completion timestamp"},
        {"failed blank", row("failed", std::nullopt, "  ", 5), "Failed durable command execution has no terminal error"},
        {"failed", row("failed", std::nullopt, "why", 5), "ok"},
        {"reserved", row("reserved", std::nullopt, std::nullopt, 5), "Durable command execution is still reserved"},
        {"odd", row("odd", std::nullopt, std::nullopt, 5), "Durable command execution has unsupported status odd"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto proved = prove_command_gate_durable_terminal(c.proof);
        std::string const got = proved ? "ok" : proved.error();
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
    // The last argument makes this attempt 2 while the registry owner holds attempt 1, so the row
    // of another attempt cannot retire the gate.
    EXPECT_EQ(validate_command_gate_durable_owner(owner, row("failed", {}, "x", 1, 2)).error(),
              "Durable command execution owner r/s/2 does not match retained registry owner r/s/1");
    // Without an owner there is nothing to compare with, so even a well-formed failed row is
    // refused.
    EXPECT_EQ(validate_command_gate_durable_owner(std::nullopt, row("failed", {}, "x", 1)).error(),
              "A durable command execution cannot be retired by an ownerless registry handle");
}

}  // namespace
}  // namespace ravel::orchestration::test
