/*
 * Drives orchestration step changes through the store calls for transition, retry, skip and
 * reassignment on a temporary database, and checks refusal texts, returned steps and events, and
 * stored rows. A test normally calls begin(), which starts a compiled run and moves it to Running,
 * then bends attempt rows with raw SQL through set() and exec() to reach states such as a failed
 * or reserving step, and then makes the call under test. The last test instead inserts its own
 * legacy run and points run.id at it. Time comes from the fixture's now, set by hand, so expected
 * timestamps are exact numbers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orchestration/store/steps.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

using Step = OrchestrationStepStatus;

class StepStoreTest : public StoreFixture {
protected:
    // Copied from the start result before begin() moves the run on, so its status is out of date
    // afterwards. The tests read just its id and its plan.
    OrchestrationRun run;

    // An ASSERT in this void helper ends the helper and not the calling test, so a failed begin()
    // shows up as further failures in the test body.
    void begin(Json definition = ravel::test::plan_fixture_definition()) {
        run = start(start_input(definition)).run;
        // The clock moves after the start: the run is created at the fixture's default time, and
        // the change to Running sees 1000.
        now = 1'000;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
    }
    // Leaves every optional field unset. The replay cases depend on that, because a supplied
    // binding or usage value is judged differently from an absent one.
    TransitionOrchestrationStepInput to(std::string step, Step status) {
        TransitionOrchestrationStepInput in;
        in.run_id = run.id;
        in.step_id = std::move(step);
        in.status = status;
        return in;
    }
    // Matches by node and not by attempt number, so after a retry it would rewrite the old attempt
    // along with the new one.
    void set(std::string const& node, std::string const& assignments) { set_attempts(run.id, node, assignments); }
};

// The cases can share one run because each of them is refused and must leave the step untouched; a
// case that succeeded would change the starting state of those after it.
TEST_F(StepStoreTest, VersionTwoTransitionsLeaveResultsAndTerminalsToTheBackend) {
    begin();
    struct Case {
        std::string name;
        std::function<TransitionOrchestrationStepInput()> input;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"dependency pending", [&] { return to("build", Step::Running); },
         "V2 node build is not ready because dependency plan is pending"},
        {"success without authority", [&] { return to("plan", Step::Succeeded); },
         "Database error: Apply V2 terminal step transition failed: backend completion authority was not minted"},
        {"failure", [&] { return to("plan", Step::Failed); },
         "V2 failure/cancellation requires backend terminal proof authority"},
        {"failure with error", [&] { auto in = to("plan", Step::Failed); in.error = "x"; return in; },
         "V2 failed transitions cannot carry result or usage metadata"},
        {"ready with binding", [&] { auto in = to("plan", Step::Ready); in.branch = "b"; return in; },
         "V2 ready transitions cannot change the session or workspace binding"},
        {"skip", [&] { return to("plan", Step::Skipped); },
         "V2 node plan has no explicit frozen policy authorizing skip"},
        {"bad usage", [&] { auto in = to("plan", Step::Running); in.cost_usd = -0.01; return in; },
         "usage values must be finite and non-negative"},
        {"pending to verifying", [&] { return to("plan", Step::Verifying); },
         "step status cannot transition from pending to verifying"},
    };
    // refusal() strips just the common invalid-request prefix. The success case therefore keeps
    // its "Database error: Apply V2 terminal step transition failed" opening, which is a different
    // error context.
    for (auto const& c : cases) EXPECT_EQ(refusal(transition_orchestration_step(*db, c.input(), clock)), c.expected) << c.name;
    // Refusals must also leave the journal alone. The filter on the event type keeps the run's own
    // events from begin() out of the count.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_events WHERE event_type = 'step.status_changed'"), "0");
}

TEST_F(StepStoreTest, RunningIsAdmittedOnceAndReplayedOnlyWithItsBinding) {
    begin();
    auto in = to("plan", Step::Running);
    in.session_id = "sess";
    in.worktree_path = "/wt/plan";
    // Differs from the 1000 used by begin(), so a started_at of 2000 can only come from this
    // transition.
    now = 2'000;
    auto started = transition_orchestration_step(*db, in, clock);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->step.started_at, 2'000);
    ASSERT_EQ(started->events.size(), 1u);
    EXPECT_EQ(dump_json(started->events[0].payload),
              R"({"attempt":1,"from":"pending","to":"running","sessionId":"sess","error":null})");
    // Admission stamps the attempt with the clock and reserves the input tokens of the frozen
    // plan, here 1000, in the same call.
    EXPECT_EQ(scalar("SELECT budget_admitted_at || '|' || reserved_input_tokens FROM orchestration_step_attempts "
                     "WHERE node_id = 'plan'"),
              "2000|1000");

    now = 3'000;
    // This replay names no session or worktree and is accepted. The clock now reads 3000, yet the
    // admission time must stay 2000 and no event may appear, or one start would be counted twice.
    auto replay = transition_orchestration_step(*db, to("plan", Step::Running), clock);
    ASSERT_TRUE(replay) << replay.error().message();
    EXPECT_TRUE(replay->events.empty());
    EXPECT_EQ(scalar("SELECT budget_admitted_at FROM orchestration_step_attempts WHERE node_id = 'plan'"), "2000");
    // The session still equals the stored one, so the worktree path alone causes the refusal.
    in.worktree_path = "/wt/other";
    EXPECT_EQ(refusal(transition_orchestration_step(*db, in, clock)),
              "V2 running replay differs from its durable session workspace binding");
    auto with_cost = to("plan", Step::Running);
    with_cost.cost_usd = 1.0;
    EXPECT_EQ(refusal(transition_orchestration_step(*db, with_cost, clock)),
              "V2 running replay cannot carry result or usage metadata");
}

TEST_F(StepStoreTest, AdmissionRefusesOverTheCapAndBacksOffForActiveReservations) {
    begin();
    // The validator accepts no budget below the plan's estimate; tighten the
    // stored one afterwards, frozen and durable alike.
    exec(fmt::format("UPDATE orchestration_runs SET budget_json = json_object('maxInputTokens', 3000), plan_json = "
                     "json_set(plan_json, '$.budget', json_object('maxInputTokens', 3000)) WHERE id = '{}'",
                     run.id));
    // Another attempt holds an active reservation of 2500 input tokens.
    set("check", "status = 'running', reserved_input_tokens = 2500, budget_admitted_at = 1");
    // The active reservation of 2500 plus 1000 for plan makes 3500, over the cap of 3000. The
    // excess comes from a reservation that may still shrink, so the error has its own backpressure
    // kind that a caller can tell from a final refusal.
    auto blocked = transition_orchestration_step(*db, to("plan", Step::Running), clock);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), AppErrorKind::OrchestrationBudgetBackpressure);
    EXPECT_EQ(blocked.error().message(),
              fmt::format("Orchestration budget admission for {}/plan attempt 1 is temporarily blocked by active "
                          "input_tokens reservations",
                          run.id));
    // A blocked admission must leave no trace. COALESCE is needed because joining a NULL time with
    // || would turn the whole text into NULL.
    EXPECT_EQ(scalar("SELECT status || '|' || COALESCE(budget_admitted_at, 'none') FROM orchestration_step_attempts "
                     "WHERE node_id = 'plan'"),
              "pending|none");
    // Once that attempt ended, only its actual usage counts: 2000 + 1000 fits.
    set("check", "status = 'failed', input_tokens = 2000");
    // The sum is exactly 3000, so reaching the cap is allowed and only exceeding it is refused.
    ASSERT_TRUE(transition_orchestration_step(*db, to("plan", Step::Running), clock));
    // With 2500 actually used, the same reservation no longer fits at all.
    set("plan", "status = 'pending', budget_admitted_at = NULL");
    set("check", "input_tokens = 2500");
    // The total is again 3500, but 2500 of it is now spent usage that waiting cannot release, so
    // the answer is a plain refusal in place of backpressure.
    EXPECT_EQ(refusal(transition_orchestration_step(*db, to("plan", Step::Running), clock)),
              "V2 input-token budget cannot admit node plan: durable usage plus its frozen reservation 3500 exceeds 3000");
}

TEST_F(StepStoreTest, RetryReopensAFailedRunWithItsFinishedDescendants) {
    begin();
    set("plan", "status = 'failed', error_message = 'boom'");
    set("approve", "status = 'running'");
    // A running descendant still works on the result of plan, so the retry is refused until that
    // descendant has ended.
    EXPECT_EQ(refusal(retry_orchestration_step(*db, run.id, "plan", clock)),
              "step plan cannot be retried while descendant approve is running");
    set("approve", "status = 'cancelled'");
    set("build", "status = 'skipped'");
    // Ends the run as failed and leaves two approvals open: one for approve, which the retry
    // invalidates, and one for docs, which it does not list.
    exec(fmt::format("UPDATE orchestration_runs SET status = 'failed', finished_at = 5, error_message = 'x' WHERE id = "
                     "'{0}';"
                     "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, status, "
                     "requested_at) VALUES ('ap-approve', '{0}', 'approve', 1, 'step', 'ok?', 'pending', 1), "
                     "('ap-docs', '{0}', 'docs', 1, 'step', 'ok?', 'pending', 1);",
                     run.id));
    now = 5'000;
    auto retried = retry_orchestration_step(*db, run.id, "plan", clock);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->step.attempt, 2);
    EXPECT_EQ(retried->step.status, Step::Pending);
    // Reopening the run is journaled before the retry of the step, so a reader of the events sees
    // an active run first.
    ASSERT_EQ(retried->events.size(), 2u);
    EXPECT_EQ(retried->events[0].event_type, "run.status_changed");
    // The cancelled approve and the skipped build each go from attempt 1 to attempt 2 together
    // with plan, since their outcomes belonged to the old attempt.
    EXPECT_EQ(dump_json(retried->events[1].payload),
              R"({"attempt":2,"previousAttempt":1,"invalidatedDescendants":[{"stepId":"approve","attempt":2,)"
              R"("previousAttempt":1},{"stepId":"build","attempt":2,"previousAttempt":1}]})");
    // Reopening returns the run to queued and clears its old error; the dash stands for a NULL
    // message.
    EXPECT_EQ(scalar(fmt::format("SELECT status || '|' || COALESCE(error_message, '-') FROM orchestration_runs WHERE id = '{}'",
                                 run.id)),
              "queued|-");
    // The approval of an invalidated step is cancelled with its attempt, while the one for docs
    // stays open.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || status) FROM orchestration_approvals ORDER BY id"),
              "ap-approve:cancelled,ap-docs:pending");
}

TEST_F(StepStoreTest, ReopenIsRefusedAfterUnattestedUsageOrAnExhaustedBudget) {
    begin();
    set("plan", "status = 'failed', error_message = '  Provider usage attestation unavailable after dispatch: gone'");
    // The stored message starts with two blanks, so the check must find the attestation text
    // despite leading whitespace.
    EXPECT_EQ(refusal(retry_orchestration_step(*db, run.id, "plan", clock)),
              "the step cannot be retried or reassigned because provider usage after dispatch was not attested");
    set("plan", "error_message = 'boom'");
    exec(fmt::format("INSERT INTO orchestration_events (run_id, seq, event_type, payload_json, created_at) VALUES "
                     "('{}', 99, 'run.budget_exhausted', '{{}}', 1)",
                     run.id));
    // The run row still says running here; the budget event in the journal is enough to block the
    // retry.
    EXPECT_EQ(refusal(retry_orchestration_step(*db, run.id, "plan", clock)),
              "the run cannot be reopened after its frozen orchestration budget was exhausted");
}

TEST_F(StepStoreTest, SkipRetriesAFailedStepFirstAndReplaysASkippedOne) {
    begin();
    set("check", "status = 'failed'");
    set("plan", "status = 'failed'");
    exec(fmt::format("UPDATE orchestration_runs SET status = 'failed' WHERE id = '{}'", run.id));
    // Pending steps of a failed run cannot be skipped.
    EXPECT_EQ(refusal(skip_orchestration_step(*db, run.id, "review", std::nullopt, clock)),
              "step cannot transition after run became failed");
    // A failed step is first given a new attempt, which also reopens the run, and that attempt is
    // then skipped. This is why the result is attempt 2.
    auto skipped = skip_orchestration_step(*db, run.id, "check", std::string("not needed"), clock);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_EQ(skipped->step.attempt, 2);
    EXPECT_EQ(skipped->step.status, Step::Skipped);
    std::vector<std::string> types;
    for (auto const& e : skipped->events) types.push_back(e.event_type);
    // The order shows the path taken: run reopened, retry recorded, then the new attempt moved to
    // skipped.
    EXPECT_EQ(types, (std::vector<std::string>{"run.status_changed", "step.retry_requested", "step.status_changed"}));
    // The replay gives no reason and is still accepted, without another attempt or event.
    auto again = skip_orchestration_step(*db, run.id, "check", std::nullopt, clock);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->events.empty());
}

TEST_F(StepStoreTest, ReassignmentKeepsTheFrozenExecutor) {
    begin();
    ReassignOrchestrationStepInput in{run.id, "plan", Json{{"agent", "codex"}}};
    EXPECT_EQ(refusal(reassign_orchestration_step(*db, in, clock)),
              "V2 step plan cannot be reassigned to a different executor; its compiled route is frozen");
    // Relies on plan being the first node of the compiled plan; its own executor is the one value
    // the frozen route accepts.
    in.executor = run.plan["nodes"][0]["executor"];
    auto reassigned = reassign_orchestration_step(*db, in, clock);
    ASSERT_TRUE(reassigned) << reassigned.error().message();
    ASSERT_EQ(reassigned->events.size(), 1u);
    // The step had not started, so reassignment keeps attempt 1 and both numbers in the event are
    // equal.
    EXPECT_EQ(reassigned->events[0].payload["attempt"], 1);
    EXPECT_EQ(reassigned->events[0].payload["previousAttempt"], 1);
    EXPECT_TRUE(reassigned->events[0].payload["invalidatedDescendants"].empty());
}

TEST_F(StepStoreTest, LegacyStepsAreCallerDriven) {
    // Written with raw SQL because the fixture's builder produces version-2 runs; this plan holds
    // nothing but a node list.
    exec("INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, created_at, "
         "updated_at) VALUES ('legacy', '/p', 'legacy-key', 'o', '{\"nodes\":[{\"id\":\"a\"}]}', 'running', 1, 1);"
         "INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, updated_at) "
         "VALUES ('la', 'legacy', 'a', 1, 'pending', 1, 1)");
    // to() reads run.id, so this is enough to aim it at the legacy run without begin().
    run.id = "legacy";
    auto running = to("a", Step::Running);
    // Negative zero compares equal to zero and passes the non-negative check, unlike the -0.01
    // refused in the first test.
    running.cost_usd = -0.0;
    ASSERT_TRUE(transition_orchestration_step(*db, running, clock));
    // Repeating Running with a cost fills in the stored usage without an event. For a version-2
    // step the same call is refused.
    auto enrich = to("a", Step::Running);
    enrich.cost_usd = 0.25;
    auto enriched = transition_orchestration_step(*db, enrich, clock);
    ASSERT_TRUE(enriched);
    EXPECT_TRUE(enriched->events.empty());
    EXPECT_EQ(enriched->step.cost_usd, 0.25);
    // A legacy step may be completed by its caller, with no backend authority behind it.
    auto done = to("a", Step::Succeeded);
    done.output = Json{{"v", 1}};
    ASSERT_EQ(transition_orchestration_step(*db, done, clock)->events.size(), 1u);
    // The first output wins: a repeated success with other output succeeds but returns the stored
    // value 1.
    done.output = Json{{"v", 2}};
    auto replay = transition_orchestration_step(*db, done, clock);
    EXPECT_TRUE(replay->events.empty());
    EXPECT_EQ(dump_json(replay->step.output), R"({"v":1})");
}

}  // namespace
}  // namespace ravel::orchestration::test
