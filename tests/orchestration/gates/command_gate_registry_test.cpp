/*
 * Exercises the registry that ties an execution id to one live gate, along with the id, owner and
 * result helpers around it. Reserving an id yields a shared state handle and a guard; retiring
 * through the guard frees the id, while dropping the guard unretired keeps the entry and marks the
 * state as retained with a reason. A retained entry is freed only by presenting the very same
 * state. Waiters on that state are woken by cancellation, by a recorded error or by retirement.
 */
#include "orchestration/gates/command_gate_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ravel::orchestration {
namespace {

TEST(CommandGateRegistry, OwnerAndExecutionIdChecks) {
    struct OwnerCase {
        std::string run, step;
        std::int64_t attempt;
        std::string want;
    };
    // The checks run in the order run, step, attempt: the first row breaks all three and reports
    // the run. The last row shows that accepted names are stored trimmed.
    OwnerCase const owners[] = {
        {"  ", " ", 0, "Command gate runId cannot be empty"},
        {"r", "\t", 0, "Command gate stepId cannot be empty"},
        {"r", "s", 0, "Command gate attempt must be positive"},
        {" r ", " s ", 2, "ok r/s/2"},
    };
    for (auto const& c : owners) {
        auto o = CommandGateOwner::make(c.run, c.step, c.attempt);
        EXPECT_EQ(o ? "ok " + o->run_id + "/" + o->step_id + "/" + std::to_string(o->attempt) : o.error(), c.want);
    }
    struct IdCase {
        std::optional<std::string> id;
        std::string want;
    };
    // The limit is inclusive, so 128 bytes pass and 129 fail. Spaces around an id are trimmed, but
    // a tab or newline inside it is refused, as is an id that is blank after trimming.
    IdCase const ids[] = {
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), "Command gate executionId cannot exceed 128 bytes"},
        {"  gate-1 ", "gate-1"},
        {"   ", "Command gate executionId is unsafe: "},
        {"a\tb", "Command gate executionId is unsafe: "},
        {"a\nb", "Command gate executionId is unsafe: "},
    };
    for (auto const& c : ids) {
        auto id = command_gate_execution_id(c.id);
        std::string const got = id ? *id : id.error();
        // A prefix is compared because the message for an unsafe id goes on after the colon.
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
    // The length is judged before trimming.
    EXPECT_EQ(validate_command_gate_execution_id(" " + std::string(127, 'a') + " ").error(),
              "Command gate executionId cannot exceed 128 bytes");
    // Without a given id a fresh one is made, 36 characters long like a textual UUID and different
    // on each call.
    auto a = command_gate_execution_id(std::nullopt);
    auto b = command_gate_execution_id(std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_NE(*a, *b);
}

TEST(CommandGateRegistry, AnIdNamesOneLiveGateUntilRetiredAndADroppedGuardRetainsIt) {
    auto registry = new_command_gate_registry();
    auto owner = CommandGateOwner::make("run", "step", 1);
    {
        // The pair holds the shared state first and the guard second. The guard's lifetime decides
        // what happens to the entry, hence the inner scopes.
        auto first = registry->reserve("g1", owner.value());
        ASSERT_TRUE(first);
        auto again = registry->reserve("g1", std::nullopt);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Command gate executionId g1 is already active");
        EXPECT_EQ(registry->find("g1"), first->first);
        ASSERT_TRUE(first->second.retire_after_terminal_proof());
        EXPECT_TRUE(first->first->is_retired());
        // Retiring twice is allowed, and the second call succeeds without an entry to remove.
        EXPECT_TRUE(first->second.retire_after_terminal_proof());
        EXPECT_EQ(registry->find("g1"), nullptr);
    }
    CommandGateRunHandle retained;
    {
        // The id can be reserved again only because the first gate was retired, not merely
        // dropped.
        auto gate = registry->reserve("g1", owner.value());
        ASSERT_TRUE(gate);
        retained = gate->first;
        // Recorded before the guard goes, so that the guard's own reason arrives second. The first
        // recorded error wins, as the check for "first" below shows.
        gate->first->record_settlement_error("first");
    }
    EXPECT_TRUE(retained->is_retained());
    EXPECT_EQ(retained->settlement_error(), "first");
    // A retained entry blocks its id just as a running gate does, and it is still listed under its
    // run.
    EXPECT_EQ(registry->reserve("g1", std::nullopt).error(), "Command gate executionId g1 is already active");
    EXPECT_EQ(registry->gates_of_run("run").size(), 1u);
    // Run ids are compared with regard to case.
    EXPECT_TRUE(registry->gates_of_run("RUN").empty());

    // Only the exact state is retired.
    auto stranger = std::make_shared<CommandGateRunState>(std::nullopt);
    EXPECT_EQ(retire_retained_command_gate_exact(*registry, "g1", stranger).error(),
              "Command gate g1 lost its exact retained registry ownership");
    ASSERT_TRUE(retire_retained_command_gate_exact(*registry, "g1", retained));
    // Exact retirement undoes the retention: the flag and the error are cleared, and waiting for
    // settlement now succeeds.
    EXPECT_FALSE(retained->is_retained());
    EXPECT_EQ(retained->settlement_error(), std::nullopt);
    EXPECT_TRUE(retained->wait_settled_or_error());
}

TEST(CommandGateRegistry, GuardDroppedUnretiredRecordsItsReasonAndAGuardLosingItsEntryCannotRetire) {
    auto registry = new_command_gate_registry();
    CommandGateRunHandle handle;
    {
        auto gate = registry->reserve("g2", std::nullopt);
        ASSERT_TRUE(gate);
        handle = gate->first;
        // Takes the entry away while the guard is still alive. The guard must then report the
        // loss, because the id could by now belong to another gate.
        ASSERT_TRUE(registry->remove_exact("g2", handle.get()));
        EXPECT_EQ(gate->second.retire_after_terminal_proof().error(),
                  "Command gate g2 lost its exact registry ownership before terminal retirement");
    }
    // The failed retirement does not count as one, so the dropped guard still marks the state and
    // records its reason, even though the registry no longer holds the entry.
    EXPECT_TRUE(handle->is_retained());
    EXPECT_EQ(handle->wait_settled_or_error().error(),
              "Command gate g2 execution owner ended before exact terminal proof; registry ownership is retained for "
              "recovery");
    // Unlike recording, replacing overwrites an error that is already there.
    handle->replace_settlement_error("later");
    EXPECT_EQ(handle->settlement_error(), "later");
}

TEST(CommandGateRegistry, WaitersSeeCancellationAndSettlementSetBeforeOrAfterTheyStart) {
    auto state = std::make_shared<CommandGateRunState>(std::nullopt);
    // The futures are declared after the state they capture by reference, so they are destroyed
    // first, and the destructor of a std::async future blocks until its thread ends.
    auto cancelled = std::async(std::launch::async, [&] { state->wait_cancelled(); });
    auto settled = std::async(std::launch::async, [&] { return state->wait_settled_or_error(); });
    // Gives both threads time to block first. The result does not depend on it, since a waiter
    // that starts late finds the value already set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state->cancel();
    state->record_settlement_error("stuck");
    EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // This must be an ASSERT: calling get on a future that is not ready would block the test
    // instead of failing it.
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(settled.get().error(), "stuck");
    state->wait_cancelled();  // returns at once once set
}

TEST(CommandGateRegistry, ResultRecordRoundTripsAndCombinesTerminalErrors) {
    OrchestrationCommandGateResult r;
    r.execution_id = "x";
    r.success = true;
    r.exit_code = 0;
    r.stdout_text = "out";
    r.duration_ms = 12;
    Json const j = command_gate_result_json(r);
    // Comparing the dumped text pins the key names, their order and the false flags, not just the
    // values.
    EXPECT_EQ(j.dump(),
              R"({"executionId":"x","success":true,"exitCode":0,"stdout":"out","stderr":"","durationMs":12,)"
              R"("timedOut":false,"cancelled":false})");
    Json without_exit = j;
    // A missing exit code reads back as none and an unknown key is ignored, whereas a missing
    // stdout is an error.
    without_exit.erase("exitCode");
    without_exit["unknown"] = 1;
    auto back = command_gate_result_from_json(without_exit);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->exit_code, std::nullopt);
    Json without_stdout = j;
    without_stdout.erase("stdout");
    EXPECT_FALSE(command_gate_result_from_json(without_stdout));

    // A terminal error turns even a successful result into a failure. An error that was already
    // there is kept in front, giving "A; B".
    EXPECT_EQ(command_gate_result_with_terminal_error(r, "B").error(), "B");
    EXPECT_EQ(command_gate_result_with_terminal_error(std::unexpected(std::string("A")), "B").error(), "A; B");
}

}  // namespace
}  // namespace ravel::orchestration
