/*
 * Follows one approved command from its approval to its stored outcome. The fixture prepares a
 * running, admitted gate step, a session that owns the worktree, and a pending approval bound to
 * the exact command. After approval, authorizing reserves the execution and returns a request
 * hash, and that hash is needed to complete the execution or to fail it during recovery. Either
 * outcome uses up the grant: a success is replayed to later callers, a failure is refused.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/approvals.h"
#include "orchestration/store/command_executions.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

class CommandExecutionTest : public StoreFixture {
protected:
    OrchestrationRun run;
    std::string worktree;
    std::string approval_id;

    void SetUp() override {
        StoreFixture::SetUp();
        run = start(start_input()).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        // Written directly to the row, so the gate counts as active and admitted without passing
        // through the scheduler.
        exec("UPDATE orchestration_step_attempts SET status = 'running', budget_admitted_at = 1 WHERE node_id = 'check'");
        std::filesystem::create_directories(dir_ / "wt");
        // The session row, the approval and the request share this one resolved spelling of the
        // path, so a symlink in the temporary directory cannot make them differ.
        worktree = std::filesystem::canonical(dir_ / "wt").string();
        exec(fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, isolation, worktree_path, status, "
                         "created_at) VALUES ('s-wt', 'codex', 'gate', '{}', 'worktree', '{}', 'closed', 'now')",
                         project, worktree));
        // The values from run to timeout reappear in request(); they tie the approval to one
        // command in one place.
        RequestOrchestrationApprovalInput in;
        in.run_id = run.id;
        in.step_id = "check";
        in.attempt = 1;
        in.binding_key = "check";
        in.snapshot_sha = "sha1";
        in.command = "make test";
        in.cwd = worktree;
        in.timeout_ms = 600000;
        in.kind = "tool";
        in.prompt = "Run the tests?";
        auto requested = request_orchestration_approval(*db, in, clock);
        ASSERT_TRUE(requested) << requested.error().message();
        approval_id = requested->first.id;
    }
    // Repeats what was approved, so a test can alter a single field and know what caused the
    // refusal.
    CommandGateRequest request(std::string_view execution_id) {
        return {run.id, "check", 1, "check", "sha1", approval_id, worktree, "make test", 600000, execution_id};
    }
};

TEST_F(CommandExecutionTest, OneApprovedGrantBuysExactlyOneExecution) {
    // An existing approval is not enough; it must have been resolved in favour.
    EXPECT_EQ(refusal(authorize_orchestration_command_execution(*db, request("x1"), clock)),
              fmt::format("approval {} is pending, not approved", approval_id));
    ASSERT_TRUE(resolve_orchestration_approval(*db, {approval_id, true, std::nullopt, std::nullopt}, clock));
    auto other = request("x1");
    // The refusal leaves no reservation behind, since the same execution id succeeds right after
    // it.
    other.timeout_ms = 0;
    EXPECT_EQ(refusal(authorize_orchestration_command_execution(*db, other, clock)),
              "timeoutMs must fit the positive durable integer range");

    auto reserved = authorize_orchestration_command_execution(*db, request("x1"), clock);
    ASSERT_TRUE(reserved) << reserved.error().message();
    ASSERT_TRUE(reserved->reserved_request_hash);
    // A different execution id does not get around the open reservation. This keeps the command
    // from running twice while the outcome of x1 is unknown.
    EXPECT_EQ(refusal(authorize_orchestration_command_execution(*db, request("x2"), clock)),
              "command grant has an unfinished execution; recovery must settle it before retry");
    ASSERT_EQ(list_reserved_orchestration_command_executions(*db)->size(), 1u);
    EXPECT_TRUE(validate_orchestration_command_gate_owner(*db, run.id, "check", 1, clock));

    Json const result = {{"executionId", "x1"}, {"success", true}, {"exitCode", 0}};
    ASSERT_TRUE(complete_orchestration_command_execution(*db, *reserved->reserved_request_hash, result, clock));
    // Completion is not repeatable, even with the same hash and result.
    EXPECT_EQ(refusal(complete_orchestration_command_execution(*db, *reserved->reserved_request_hash, result, clock)),
              "command execution reservation is no longer pending completion");
    // Recovery arriving late answers false without an error and leaves the completed result in
    // place, as the replay below shows.
    EXPECT_EQ(fail_interrupted_orchestration_command_execution_exact(*db, *reserved->reserved_request_hash, "x1",
                                                                     "gone", clock),
              false);
    // The new id x3 starts nothing: it receives the stored result, which still names x1.
    auto replay = authorize_orchestration_command_execution(*db, request("x3"), clock);
    ASSERT_TRUE(replay && replay->completed_result);
    EXPECT_EQ(*replay->completed_result, result);
    EXPECT_TRUE(list_reserved_orchestration_command_executions(*db)->empty());
}

TEST_F(CommandExecutionTest, RecoveryFailsOnlyTheExactExecutionAndTheGrantStaysConsumed) {
    ASSERT_TRUE(resolve_orchestration_approval(*db, {approval_id, true, std::nullopt, std::nullopt}, clock));
    auto reserved = authorize_orchestration_command_execution(*db, request("x1"), clock);
    ASSERT_TRUE(reserved);
    std::string const hash = *reserved->reserved_request_hash;
    // The hash is right but the execution id is not, so nothing changes; the exact pair can still
    // be failed on the next line.
    EXPECT_EQ(fail_interrupted_orchestration_command_execution_exact(*db, hash, "other", "gone", clock), false);
    EXPECT_EQ(fail_interrupted_orchestration_command_execution_exact(*db, hash, "x1", "process gone", clock), true);
    // A failed execution does not give the grant back, and the recorded reason is part of the
    // refusal.
    EXPECT_EQ(refusal(authorize_orchestration_command_execution(*db, request("x2"), clock)),
              "command grant was already consumed by a failed execution: process gone");
    // Ownership depends on the attempt's current status, so a gate whose step fell back to pending
    // loses it.
    exec("UPDATE orchestration_step_attempts SET status = 'pending' WHERE node_id = 'check'");
    EXPECT_EQ(refusal(validate_orchestration_command_gate_owner(*db, run.id, "check", 1, clock)),
              "command gate requires an active step attempt, found pending");
}

}  // namespace
}  // namespace ravel::orchestration::test
