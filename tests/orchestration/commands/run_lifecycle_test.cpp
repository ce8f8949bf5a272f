/*
 * Drives the pause, cancel and other status commands of a run and checks what has to be settled
 * before its status may change. A command first claims the run, so that two transitions cannot
 * overlap, and a pause also waits until the run's effects let go of their fence. Ending a run goes
 * through recovering: gates and sessions are cancelled, leftover session markers are settled, and
 * then the final status is written. When a part of that cleanup fails, the run stays recovering
 * and keeps its project lease, and the same command can be repeated. The scripted effects supply
 * the failures, and the fake shell shows which events were emitted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands_fixture.h"
#include "orchestration/commands/run_lifecycle.h"
#include "orchestration/store/approvals.h"
#include "orchestration/store/managed_sessions.h"

namespace ravel::orchestration::test {
namespace {

namespace cmd = ravel::commands::orchestration;
using Status = OrchestrationRunStatus;

class RunLifecycleTest : public CommandsFixture {};

// Shortens the transition input at the call sites; without a third argument the run gets no error
// message.
TransitionOrchestrationRunInput to(std::string id, Status status, std::optional<std::string> error = std::nullopt) {
    return {std::move(id), status, std::move(error)};
}

TEST_F(RunLifecycleTest, ClaimAdmitsOneHolderPerTrimmedRunAndReleasesOnEveryWayOut) {
    // The id is trimmed before it is checked, so blanks alone count as empty.
    EXPECT_EQ(cmd::claim_orchestration_run_lifecycle(*state, "  ").error(), "runId must not be empty");
    {
        auto held = cmd::claim_orchestration_run_lifecycle(*state, " run-1 ");
        ASSERT_TRUE(held);
        // The claim keeps the trimmed id. " run-1 " and "run-1" therefore compete for one claim,
        // as the next check shows.
        EXPECT_EQ(held->run_id(), "run-1");
        EXPECT_EQ(cmd::claim_orchestration_run_lifecycle(*state, "run-1").error(),
                  "An orchestration lifecycle transition is already in progress for run run-1");
        // The returned claim is a temporary and is released at the end of this statement.
        EXPECT_TRUE(cmd::claim_orchestration_run_lifecycle(*state, "run-2"));  // other runs are free
        // A pause of the claimed run is refused at once and changes nothing.
        EXPECT_EQ(cmd::orchestration_pause_run(shell, *state, "run-1").error(),
                  "An orchestration lifecycle transition is already in progress for run run-1");
    }
    // Succeeds because leaving the block above destroyed the holder. No run with this id was
    // created, so a claim does not depend on a stored run.
    EXPECT_TRUE(cmd::claim_orchestration_run_lifecycle(*state, "run-1"));
    // A failed command releases its claim too.
    EXPECT_FALSE(cmd::orchestration_pause_run(shell, *state, "missing"));
    // A claim leaked by the failed pause would make this one fail as already in progress.
    EXPECT_TRUE(cmd::claim_orchestration_run_lifecycle(*state, "missing"));
}

TEST_F(RunLifecycleTest, PauseWaitsForTheRunsEffectsAndEmitsOnlyRealChanges) {
    OrchestrationRun run = running_run();
    auto fence = state->orchestration_effect_lifecycle_fence(run.id);
    ASSERT_TRUE(fence);
    // The read side stands for work in progress. The pause has to wait until it is released before
    // it may change the status.
    auto effect = FairRwLock::read_owned(*fence);  // an executing gate of the run
    auto paused = std::async(std::launch::async, [&] { return cmd::orchestration_pause_run(shell, *state, run.id); });
    // A check that goes on after a failure is needed while the lock is held. An early return would
    // destroy the future first, and its destructor waits for the pause, which in turn waits for
    // the lock that effect still holds.
    EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    // The waiting pause has not written its status yet, so the run does not appear paused while an
    // effect is still executing.
    EXPECT_EQ(status_of(run.id), Status::Running);
    // Must come before get(), which would otherwise wait forever for the pause.
    effect.unlock();
    auto result = paused.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, Status::Paused);
    EXPECT_EQ(emitted_types(), std::vector<std::string>{"run.status_changed"});

    auto again = cmd::orchestration_pause_run(shell, *state, run.id);
    ASSERT_TRUE(again) << again.error();
    // Counts the events since the start of the test: one from the first pause and none from the
    // second.
    EXPECT_EQ(emitted_types().size(), 1u);  // a replay appends nothing
    // Terminal targets are not taken by the plain transition.
    EXPECT_EQ(cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Draft)).error(),
              std::string(kRefused) + "run status cannot transition from paused to draft");
}

// Cancelling takes two status changes, first to recovering and then to cancelled, with the cleanup
// between them. A failure in between therefore leaves a run that is visibly unfinished.
TEST_F(RunLifecycleTest, CancelEndsTheRunOnlyAfterItsEffectsAreSettled) {
    OrchestrationRun run = running_run();
    auto cancelled = cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Cancelled, "user stop"));
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, Status::Cancelled);
    EXPECT_EQ(cancelled->error_message, "user stop");
    auto types = emitted_types();
    // At least three because the cleanup adds events of its own between the two status changes;
    // their exact number is left open.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "run.status_changed");  // to recovering first
    EXPECT_EQ(types.back(), "run.status_changed");   // then to the target
    auto first = shell.events("orchestration-run-event").front().payload["payload"];
    EXPECT_EQ(first["to"], "recovering");
    // The counter rises with each call to cancel the gates, so it shows how often the cleanup ran.
    EXPECT_EQ(effects->cancellations.load(), 1);

    // Repeating the same terminal target cleans up again without a status event.
    std::size_t const before = types.size();
    // The run is already cancelled, so no event is added, but the counter below goes from 1 to 2.
    ASSERT_TRUE(cmd::terminalize_run_after_owned_cleanup(shell, *state, to(run.id, Status::Cancelled)));
    EXPECT_EQ(emitted_types().size(), before);
    EXPECT_EQ(effects->cancellations.load(), 2);
    // A finished run keeps its first outcome: a different terminal target is an error, not a
    // second change.
    EXPECT_EQ(cmd::terminalize_run_after_owned_cleanup(shell, *state, to(run.id, Status::Failed)).error(),
              "Run " + run.id + " is already cancelled, not failed");
    EXPECT_EQ(cmd::terminalize_run_after_owned_cleanup(shell, *state, to(run.id, Status::Paused)).error(),
              "Owned-process terminalization requires a terminal target");
}

// The run has just started and its steps are not finished. The status and the counter show that
// the refusal comes before the move to recovering and before a gate is cancelled, so the run can
// continue.
TEST_F(RunLifecycleTest, APrematureSuccessIsRefusedBeforeAnythingIsStopped) {
    OrchestrationRun run = running_run();
    auto refused = cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Succeeded));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(kRefused)) << refused.error();
    EXPECT_EQ(status_of(run.id), Status::Running);
    EXPECT_EQ(effects->cancellations.load(), 0);
    EXPECT_TRUE(emitted_types().empty());
}

TEST_F(RunLifecycleTest, FailedCleanupKeepsTheRunRecoveringWithItsLease) {
    struct Case {
        std::optional<std::string> gates, sessions;
        std::string cause;
    };
    // The third row proves that a failure of the gates does not skip the sessions: both are tried,
    // and both causes appear, joined by a semicolon.
    Case const cases[] = {
        {"gate 7 is still running", std::nullopt, "command gates: gate 7 is still running"},
        {std::nullopt, "s1 did not settle", "agent sessions: s1 did not settle"},
        {"g", "s", "command gates: g; agent sessions: s"},
    };
    // One run serves all rows. The first refusal leaves it recovering, so the later rows also show
    // that the cancel can be repeated from that status.
    OrchestrationRun run = running_run();
    for (Case const& c : cases) {
        effects->gates_fail = c.gates;
        effects->sessions_fail = c.sessions;
        auto refused = cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Cancelled));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Run " + run.id +
                                       " remains recovering and retains its project lease because owned process "
                                       "cleanup failed: " +
                                       c.cause);
        EXPECT_EQ(status_of(run.id), Status::Recovering);
    }
    // The lease holds: no second run of the project starts.
    auto second = start_input();
    // Another id and request hash make this a new request for the same project, so it cannot pass
    // as a repeat of the first.
    second.id = "run-second";
    second.request_hash = std::string(64, 'f');
    EXPECT_FALSE(start_orchestration_run(*db, second, clock));

    effects->gates_fail.reset();
    effects->sessions_fail.reset();
    // The same command succeeds once the cleanup does; no separate step is needed to leave
    // recovering.
    auto ended = cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Cancelled));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->status, Status::Cancelled);
}

// The gate and session cancellations succeed here. What holds the run back is the later step that
// settles markers whose session was never created.
TEST_F(RunLifecycleTest, AnOrphanedMarkerIsSettledOnlyAfterItsProcessIsProvenGone) {
    OrchestrationRun run = running_run();
    exec("UPDATE orchestration_step_attempts SET status = 'ready' WHERE node_id = 'plan'");
    std::string const session = "11111111-1111-4111-8111-111111111111";
    // Writes the durable marker only. No agent session follows, which is what makes it an orphan
    // when the run is cancelled.
    ASSERT_TRUE(reserve_orchestration_managed_session(*db, session, run.id, "plan", 1, "agent_turn", clock));
    effects->process_alive = "provider process absence is not proven: pid 42 is alive";
    auto refused = cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Cancelled));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Run " + run.id +
                                   " cannot release its project lease because orphaned managed-session recovery "
                                   "failed: session " + session +
                                   " cannot be durably settled because provider process absence is not proven: pid "
                                   "42 is alive");
    EXPECT_EQ(status_of(run.id), Status::Recovering);
    // The marker has to stay unsettled as well, because settling it would lose the record of a
    // process that may still be running.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_managed_sessions WHERE settled_at IS NULL"), "1");

    // Proven gone, the never-materialized reservation is released and the run ends.
    effects->process_alive.reset();
    auto ended = cmd::orchestration_transition_run(shell, *state, to(run.id, Status::Cancelled));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->status, Status::Cancelled);
}

// Without a registered implementation nothing is stopped, and a gate that
// still holds its durable reservation keeps the run from ending.
TEST_F(RunLifecycleTest, ThePlainEffectsRefuseWhileAGateOfTheRunIsReserved) {
    OrchestrationRun run = running_run();
    // The base class itself and not the scripted one, so the cleanup reads the durable records of
    // the run.
    cmd::OrchestrationRunEffects plain;
    // Before a reservation exists the cleanup has nothing to wait for and succeeds, so the refusal
    // below comes from the inserted row.
    EXPECT_TRUE(cmd::cleanup_owned_run_processes(plain, *state, run.id));
    RequestOrchestrationApprovalInput question;
    question.run_id = run.id;
    question.kind = "question";
    question.prompt = "Run it?";
    // The approval is created first because the execution row refers to its id.
    auto approval = request_orchestration_approval(*db, question, clock);
    ASSERT_TRUE(approval);
    exec("INSERT INTO orchestration_command_executions (request_hash, approval_id, run_id, step_id, attempt, "
         "binding_key, execution_id, status, created_at) VALUES ('h', '" + approval->first.id + "', '" + run.id +
         "', 'check', 1, 'check', 'exec-7', 'reserved', 1)");
    // The refusal names the execution id, exec-7, and neither the approval nor the step.
    EXPECT_EQ(cmd::cleanup_owned_run_processes(plain, *state, run.id).error(),
              "command gates: One or more command gates failed to settle: exec-7");
    // The reservation belongs to one run; cleaning up another id is not held back by it.
    EXPECT_TRUE(cmd::cleanup_owned_run_processes(plain, *state, "another-run"));
}

// The text is compared exactly, without trimming or folding case: a capital letter, a leading
// blank, a shortened name and the empty string are each refused, and the error repeats the value
// as it was given.
TEST(DurableManagedSessionPurpose, AcceptsExactlyTheThreePurposes) {
    for (std::string p : {"agent_turn", "workspace_materialization", "private_review"})
        EXPECT_EQ(cmd::durable_managed_session_purpose(p), p);
    for (std::string p : {"Agent_turn", " agent_turn", "review", ""})
        EXPECT_EQ(cmd::durable_managed_session_purpose(p).error(), "managed session has unknown durable purpose " + p);
}

}  // namespace
}  // namespace ravel::orchestration::test
