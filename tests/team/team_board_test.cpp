/*
 * Checks the coordinator that turns a lead's plan text into waves of tasks, hands them to idle
 * workers and moves them on as reports come in. The usual path is plan, next_assignments, worker
 * report, then verification, with digest_queue collecting the lines about notable events. Time is
 * passed in as milliseconds, so timeouts are tested by adding to kT0 instead of sleeping. The
 * board's fields are public, and several tests write them directly to reach a state without
 * playing out the steps before it.
 */
#include "team/team_board.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "team_fixtures.h"

#include "json/json.h"

namespace ravel::team {
namespace {

using test::kT0;
using test::plan_text;
using test::report_text;

// A lead and two idle workers (slots 1 and 2) on a board with a cap of 100.
struct BoardTest : ::testing::Test {
    TeamCoordinator board = TeamCoordinator::with_injection_cap("run-1", "lead", false, 100);

    // w2 is added before w1 on purpose, so the order by slot can't come from insertion order. Both
    // workers must be set to Idle because a newly added worker is still spawning and can't be
    // given work.
    void SetUp() override {
        board.add_member("lead", "Lead", 0, false, kT0);
        board.add_member("w2", "Worker Two", 2, true, kT0);
        board.add_member("w1", "Worker One", 1, true, kT0);
        board.set_member_status("w1", MemberStatus::Idle);
        board.set_member_status("w2", MemberStatus::Idle);
    }

    // ASSERT_EQ inside a void helper leaves only the helper, so a refused plan is recorded as a
    // failure but the calling test runs on.
    void plan(std::string_view tasks_json) {
        auto outcome = board.on_lead_turn_text(plan_text(tasks_json), kT0);
        ASSERT_EQ(outcome.kind, PlanOutcome::Kind::Ingested) << outcome.text;
    }

    // Sends the report through the real text parser instead of building a parsed value. extra is
    // raw JSON placed after the other fields, so it has to begin with a comma, as in
    // ,"summary":"need lib".
    ReportOutcome report(std::string_view worker, std::string_view task, std::uint64_t generation,
                         std::string_view status, std::string_view extra = "") {
        return board.on_worker_report(worker, parse_team_report(report_text(task, generation, status, extra)), kT0);
    }
};

TEST_F(BoardTest, MembersSortBySlotAndLookupsFoldOnlyLabels) {
    ASSERT_EQ(board.members.size(), 3u);
    EXPECT_EQ(board.members[1].session_id, "w1");
    // Adding an id that is already present changes nothing: neither the name nor the slot of 9
    // replaces the first entry. Session ids are matched with case, so W1 finds no one.
    board.add_member("w1", "Other", 9, false, kT0 + 5);
    EXPECT_EQ(board.member("w1")->name, "Worker One");
    EXPECT_EQ(board.member("W1"), nullptr);
    board.add_member("w3", "Same slot", 1, true, kT0);
    EXPECT_EQ(board.members[2].session_id, "w3");  // after w1, the earlier member of slot 1

    board.restore_task("alpha", "A", "", {}, {}, 0, TaskStatus::Todo, std::nullopt, std::nullopt, 0);
    // Labels are compared without case, so ALPHA is the same task as alpha and the entry restored
    // first is kept.
    board.restore_task("ALPHA", "dup", "", {}, {}, 0, TaskStatus::Todo, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(board.tasks.size(), 1u);
    EXPECT_EQ(board.task("Alpha")->title, "A");

    // Unlike add_member, restore_member overwrites the state of a member that already exists:
    // status, current task and last activity all take the restored values.
    board.restore_member("w1", "x", 1, true, MemberStatus::Working, "alpha", kT0 + 9);
    EXPECT_EQ(board.member("w1")->status, MemberStatus::Working);
    EXPECT_EQ(board.member("w1")->current_task, "alpha");
    EXPECT_EQ(board.member("w1")->last_item_activity_ms, kT0 + 9);
}

TEST(InjectionBudget, HourlyWindowAndBreaker) {
    // With a cap of 3 the fourth attempt is refused and also trips the breaker. The breaker stays
    // tripped: at 3'600'001 the three uses at time 0 have aged out, yet the attempt still fails.
    InjectionBudget budget{{}, 3, false};
    EXPECT_TRUE(budget.try_consume(0));
    EXPECT_TRUE(budget.try_consume(0));
    EXPECT_TRUE(budget.try_consume(0));
    EXPECT_FALSE(budget.try_consume(0));
    EXPECT_TRUE(budget.breaker_tripped);
    EXPECT_FALSE(budget.try_consume(3'600'001));

    InjectionBudget window{{}, 1, false};
    EXPECT_TRUE(window.try_consume(0));
    EXPECT_FALSE(window.try_consume(3'600'000));  // exactly one hour old still counts

    InjectionBudget later{{}, 1, false};
    EXPECT_TRUE(later.try_consume(0));
    // One millisecond past the hour the use at 0 drops out of the window. This needs a new budget,
    // since the refusal above tripped the breaker of the previous one.
    EXPECT_TRUE(later.try_consume(3'600'001));

    // A cap of zero means no injections at all, not unlimited ones, and the first attempt trips
    // the breaker.
    InjectionBudget none{{}, 0, false};
    EXPECT_FALSE(none.try_consume(0));
    EXPECT_TRUE(none.breaker_tripped);
}

TEST(InjectionSnapshotTest, SuggestedCap) {
    struct Case {
        std::uint64_t attempts, failures, latency_total;
        std::uint32_t cap, suggested;
    };
    // Columns are attempts, failures, total latency, cap and expected suggestion. Nine attempts
    // are too few to judge, so 9 failures of 9 leave the cap at 5. With ten attempts, 5 failures
    // bring 5 down to 3 and 3 failures bring it to 4. A cap of 1 stays at 1 even when all ten
    // fail, so the suggestion doesn't fall to zero there, and a board with no attempts keeps its
    // cap.
    Case const cases[] = {
        {9, 9, 0, 5, 5}, {10, 5, 0, 5, 3}, {10, 3, 0, 5, 4}, {10, 0, 50'000, 2, 2}, {10, 10, 0, 1, 1}, {0, 0, 0, 7, 7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attempts << "/" << c.failures << " cap " << c.cap);
        auto board = TeamCoordinator::with_injection_cap("r", "l", false, c.cap);
        board.delivery_attempts = c.attempts;
        board.delivery_failures = c.failures;
        board.delivery_latency_total_ms = c.latency_total;
        EXPECT_EQ(board.snapshot().injection.suggested_cap_per_hour, c.suggested);
    }
}

TEST_F(BoardTest, SnapshotJsonKeepsItsKeyOrder) {
    plan(R"([{"id":"T1","files":["src/**"]}])");
    // The raw text is compared because parsing it first would hide a change in key order. The task
    // was planned without a title, so its label T1 is used as the title.
    auto const text = team_snapshot_text(board.snapshot());
    EXPECT_TRUE(text.starts_with(R"({"runId":"run-1","leadSessionId":"lead","mode":"advisory","paused":false,)"
                                 R"("degraded":false,"members":[{"sessionId":"lead","name":"Lead","slot":0,"role":"lead",)"
                                 R"("status":"idle","currentTask":null,"violationsOnCurrent":0,"uncoordinated":false,)"))
        << text;
    // claims is empty although T1 lists files: a plan alone claims nothing, and claims are taken
    // when a task is assigned.
    EXPECT_NE(text.find(R"("tasks":[{"label":"T1","title":"T1","goal":"","files":["src/**"],"dependsOn":[],"waveIndex":0,)"
                        R"("status":"todo","assigned":null,"summary":null,"assignmentGeneration":0}],"claims":[],)"
                        R"("injection":{"usedLastHour":0,"capPerHour":100,"breakerTripped":false,"deliveryAttempts":0,)"
                        R"("deliverySuccesses":0,"deliveryFailures":0,"averageDeliveryLatencyMs":0,"suggestedCapPerHour":100}})"),
              std::string::npos)
        << text;
    // The runtime key is left out altogether when the snapshot has no runtime value, rather than
    // written as null. When present it follows injection, as the check below shows.
    EXPECT_EQ(text.find("runtime"), std::string::npos);

    auto with_runtime = board.snapshot();
    with_runtime.runtime = TeamRuntimeControl::create("lead", 5, 5, true).snapshot();
    std::string const full = team_snapshot_text(with_runtime);
    EXPECT_NE(full.find(R"("suggestedCapPerHour":100},"runtime":{"phase":"planning",)"), std::string::npos) << full;
}

TEST_F(BoardTest, AssignmentsFollowWavesSlotsAndAffinity) {
    plan(R"([{"id":"A","files":["a/**"]},{"id":"B","files":["b/**"]},{"id":"C","files":["a/x"]}])");
    ASSERT_EQ(board.task("C")->wave_index, 1u);
    auto first = board.next_assignments(kT0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].session_id, "w1");  // smaller slot first
    EXPECT_EQ(first[0].task, "A");
    EXPECT_EQ(first[0].generation, 1u);
    EXPECT_EQ(first[0].seq, 1u);
    // One claim each for A and B. C waits in a later wave and holds nothing yet.
    EXPECT_EQ(board.claims.claims().size(), 2u);

    // w1 finishes A; B blocks, so wave 1 waits.
    EXPECT_EQ(report("w1", "A", 1, "done").kind, ReportOutcome::Kind::Handled);
    // A done report adds the task's globs to what its worker is remembered for, which later steers
    // similar files to the same worker.
    EXPECT_EQ(board.affinity.at("w1"), std::vector<std::string>{"a/**"});
    // w1 is idle again, but C stays back: a done report only brings A to AwaitingVerification, and
    // the next wave opens once the current one is Done.
    EXPECT_TRUE(board.next_assignments(kT0).empty());
    report("w2", "B", 1, "blocked", R"(,"summary":"need lib")");
    EXPECT_TRUE(board.next_assignments(kT0).empty());
    EXPECT_EQ(board.digest_queue.back(), "B BLOCKED by Worker Two: need lib");

    // Once wave 0 is done, w2 (no affinity) loses C to w1 despite slot order being irrelevant here.
    board.task_mut("A")->status = TaskStatus::Done;
    board.task_mut("B")->status = TaskStatus::Done;
    std::swap(board.members[1].slot, board.members[2].slot);  // w2 now has the smaller slot
    auto next = board.next_assignments(kT0);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].session_id, "w1");
}

TEST_F(BoardTest, APlanOfManyClaimsIsLaidOutAndHandedOutPromptly) {
    // 32 tasks of as many disjoint globs as a task may hold; w2 remembers the
    // globs of the first task and of the last sixteen. Tested pair by pair,
    // every glob lower-cased again for each pair, this took minutes.
    std::string tasks;
    std::vector<std::string> remembered;
    for (std::size_t t = 0; t < kMaxPlanTasks; ++t) {
        std::string files;
        for (std::size_t f = 0; f < kMaxTaskFiles; ++f) {
            // Names such as mod1 and mod10 share leading characters but not a path segment, so an
            // overlap check on bare prefixes would wrongly split the tasks into several waves.
            std::string const glob = fmt::format("mod{}/part{}/**", t, f);
            files += fmt::format("{}\"{}\"", f ? "," : "", glob);
            // Gives w2 affinity for T0 and for the second half of the plan. w1 gets none, so T0
            // going to w2 can only come from affinity.
            if (t == 0 || t >= kMaxPlanTasks / 2) remembered.push_back(glob);
        }
        tasks += fmt::format("{}{{\"id\":\"T{}\",\"files\":[{}]}}", t ? "," : "", t, files);
    }
    board.affinity["w2"] = remembered;
    auto const start = std::chrono::steady_clock::now();
    auto const outcome = board.on_lead_turn_text(plan_text("[" + tasks + "]"), kT0);
    auto const assigned = board.next_assignments(kT0);
    // The clock stops before the assertions, so the time covers just plan intake and assignment.
    // The 30 second limit below is loose enough for slow machines.
    auto const took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcome.kind, PlanOutcome::Kind::Ingested) << outcome.text;
    EXPECT_EQ(outcome.waves, 1u);
    ASSERT_EQ(assigned.size(), 2u);
    EXPECT_EQ(assigned[0].task, "T0");
    EXPECT_EQ(assigned[0].session_id, "w2");  // by affinity, over the smaller slot
    EXPECT_EQ(assigned[1].task, "T1");
    EXPECT_EQ(assigned[1].session_id, "w1");
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(BoardTest, AssignmentLimitsAndBreaker) {
    plan(R"([{"id":"A"},{"id":"B"}])");
    board.paused = true;
    EXPECT_TRUE(board.next_assignments(kT0).empty());
    board.paused = false;
    // Lowering the limit to 1 holds back the second task even though both workers are idle and
    // neither task names files that could clash.
    board.max_parallel_workers = 1;
    EXPECT_EQ(board.next_assignments(kT0).size(), 1u);
    EXPECT_TRUE(board.next_assignments(kT0).empty());  // one busy worker fills the limit

    TeamCoordinator tight = TeamCoordinator::with_injection_cap("r", "lead", false, 1);
    tight.add_member("w1", "a", 1, true, kT0);
    tight.add_member("w2", "b", 2, true, kT0);
    tight.set_member_status("w1", MemberStatus::Idle);
    tight.set_member_status("w2", MemberStatus::Idle);
    ASSERT_EQ(tight.on_lead_turn_text(plan_text(R"([{"id":"A"},{"id":"B"}])"), kT0).kind, PlanOutcome::Kind::Ingested);
    // The first assignment uses the only injection of the hour. Trying the second in the same call
    // trips the breaker, so one assignment is returned and one digest line is queued.
    EXPECT_EQ(tight.next_assignments(kT0).size(), 1u);
    EXPECT_TRUE(tight.budget.breaker_tripped);
    EXPECT_EQ(tight.digest_queue,
              std::vector<std::string>{"Injection budget breaker tripped \u2014 automated coordination paused."});
    EXPECT_TRUE(tight.next_assignments(kT0).empty());
    // Calls made after the breaker has tripped don't queue the message again, so the lead is told
    // once.
    EXPECT_EQ(tight.digest_queue.size(), 1u);
}

TEST_F(BoardTest, RollbackAndGenerations) {
    plan(R"([{"id":"A","files":["a/**"]}])");
    board.member_mut("w2")->uncoordinated = true;
    auto a = board.next_assignments(kT0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].session_id, "w1");
    // Rollback applies only if the named worker holds the task. w2 doesn't, so nothing is released
    // and the assignment to w1 stands.
    EXPECT_TRUE(board.rollback_failed_assignment("A", "w2").empty());
    EXPECT_EQ(board.rollback_failed_assignment("a", "w1").size(), 1u);
    EXPECT_EQ(board.task("A")->status, TaskStatus::Todo);
    EXPECT_EQ(board.member("w1")->status, MemberStatus::Idle);
    auto again = board.next_assignments(kT0);
    ASSERT_EQ(again.size(), 1u);
    // Rollback doesn't turn the generation back. The new lease gets 2, so a late report for the
    // failed lease with generation 1 can be told apart.
    EXPECT_EQ(again[0].generation, 2u);
    report("w1", "A", 2, "progress");
    // Once the worker has reported progress, the assignment evidently arrived, so rollback does
    // nothing and the task stays InProgress.
    EXPECT_TRUE(board.rollback_failed_assignment("A", "w1").empty());
    EXPECT_EQ(board.task("A")->status, TaskStatus::InProgress);
}

TEST_F(BoardTest, NudgesAndStalls) {
    plan(R"([{"id":"A"}])");
    board.next_assignments(kT0);
    // Three minutes of silence, 180'000 ms, earn a nudge, and one millisecond less does not. The
    // ticks at three and six minutes nudge; the one at nine finds two nudges spent and marks the
    // task stalled.
    EXPECT_TRUE(board.nudge_tick(kT0 + 179'999).empty());
    auto n1 = board.nudge_tick(kT0 + 180'000);
    ASSERT_EQ(n1.size(), 1u);
    EXPECT_EQ(n1[0].kind, NudgeAction::Kind::Nudge);
    // The assignment took sequence number 1, so the nudge is #2: both kinds of message share one
    // counter.
    EXPECT_TRUE(n1[0].text.starts_with("[team #2 from:ravelthorn re:nudge]\nContinue A"));
    EXPECT_EQ(board.nudge_tick(kT0 + 360'000).size(), 1u);
    auto stall = board.nudge_tick(kT0 + 540'000);
    ASSERT_EQ(stall.size(), 1u);
    EXPECT_EQ(stall[0].kind, NudgeAction::Kind::Stalled);
    EXPECT_EQ(board.task("A")->status, TaskStatus::Stalled);
    EXPECT_EQ(board.digest_queue.back(), "A marked STALLED \u2014 Worker One unresponsive after 2 nudges.");
    EXPECT_TRUE(board.nudge_tick(kT0 + 900'000).empty());
}

TEST_F(BoardTest, NudgeWindowRestartsAfterFifteenMinutes) {
    plan(R"([{"id":"A"}])");
    board.next_assignments(kT0);
    // The first nudge opens the window (the task's window start is 0).
    ASSERT_EQ(board.nudge_tick(kT0 + 180'000).size(), 1u);
    ASSERT_EQ(board.nudge_tick(kT0 + 360'000).size(), 1u);
    // The window opened with the nudge at kT0 + 180'000, and this tick is 900'001 ms after it,
    // just over fifteen minutes. The count starts again at 1, so the worker gets a nudge where a
    // third tick inside the window would have stalled the task.
    auto late = board.nudge_tick(kT0 + 180'000 + 900'001);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].kind, NudgeAction::Kind::Nudge);
    EXPECT_EQ(board.task("A")->nudges_in_window, 1u);
}

TEST_F(BoardTest, WatchdogAndVerificationReadiness) {
    plan(R"([{"id":"A"},{"id":"B"}])");
    board.next_assignments(kT0);
    EXPECT_FALSE(board.watchdog_interrupt_eligible("w1", kT0 + 599'999));
    // The limit of ten minutes is inclusive. Longer silence doesn't make the lead eligible, nor a
    // worker that has already reported done.
    EXPECT_TRUE(board.watchdog_interrupt_eligible("w1", kT0 + 600'000));
    EXPECT_FALSE(board.watchdog_interrupt_eligible("lead", kT0 + 900'000));
    report("w1", "A", 1, "done");
    EXPECT_FALSE(board.watchdog_interrupt_eligible("w1", kT0 + 900'000));
    // B is still open, so the wave isn't ready. Compare with nullopt, not with zero: wave 0 is a
    // valid answer, as the last check shows.
    EXPECT_EQ(board.wave_ready_for_verification(), std::nullopt);
    report("w2", "B", 1, "done");
    EXPECT_EQ(board.wave_ready_for_verification(), 0u);
}

TEST_F(BoardTest, PlanIntakeReasksOnceThenDegrades) {
    EXPECT_EQ(board.on_lead_turn_text("just talk", kT0).kind, PlanOutcome::Kind::NoPlan);
    // An empty task list is a block that can't be used, so it spends the single re-ask. Plain talk
    // before it didn't, because no plan was being waited for.
    auto first = board.on_lead_turn_text(plan_text("[]"), kT0);
    ASSERT_EQ(first.kind, PlanOutcome::Kind::Reask);
    EXPECT_NE(first.text.find("(schema mismatch: tasks array is empty)"), std::string::npos);
    auto second = board.on_lead_turn_text("still no block", kT0);
    EXPECT_EQ(second.kind, PlanOutcome::Kind::Degraded);
    EXPECT_EQ(second.text, "no team-plan block after re-ask");
    EXPECT_TRUE(board.degraded);
    // Degrading is lasting: even a valid plan is now passed over as NoPlan.
    EXPECT_EQ(board.on_lead_turn_text(plan_text(R"([{"id":"A"}])"), kT0).kind, PlanOutcome::Kind::NoPlan);
}

TEST_F(BoardTest, PlanRefusalsAndWaveOffsets) {
    plan(R"([{"id":"a"},{"id":"b","dependsOn":["a"]},{"id":"c","dependsOn":["b"]}])");
    // A clashes with the existing a because labels ignore case. This refusal uses up the re-ask,
    // which is why the cyclic plan after it degrades the team instead of asking again.
    auto dup = board.on_lead_turn_text(plan_text(R"([{"id":"X"},{"id":"A"}])"), kT0);
    ASSERT_EQ(dup.kind, PlanOutcome::Kind::Reask);
    EXPECT_NE(dup.text.find("task id A already exists on the board"), std::string::npos);
    auto cycle = board.on_lead_turn_text(plan_text(R"([{"id":"X","dependsOn":["Y"]},{"id":"Y","dependsOn":["X"]}])"), kT0);
    ASSERT_EQ(cycle.kind, PlanOutcome::Kind::Degraded);
    EXPECT_EQ(cycle.text, "schema mismatch: dependsOn cycle among X, Y");
    EXPECT_EQ(board.digest_queue.back(),
              "Team degraded to single-agent mode: team-plan unusable: schema mismatch: dependsOn cycle among X, Y.");

    TeamCoordinator fresh = TeamCoordinator::with_injection_cap("r", "lead", false, 10);
    // A new plan is placed after the highest wave on the board, even if that wave is Done. With a
    // task at wave 2, N lands in 3 and M, which depends on it, in 4; the outcome's waves counts
    // just the two added.
    fresh.restore_task("old", "o", "", {}, {}, 2, TaskStatus::Done, std::nullopt, std::nullopt, 1);
    auto added = fresh.on_lead_turn_text(plan_text(R"([{"id":"N"},{"id":"M","dependsOn":["N"]}])"), kT0);
    ASSERT_EQ(added.kind, PlanOutcome::Kind::Ingested);
    EXPECT_EQ(added.tasks, 2u);
    EXPECT_EQ(added.waves, 2u);
    EXPECT_EQ(fresh.task("N")->wave_index, 3u);
    EXPECT_EQ(fresh.task("M")->wave_index, 4u);
}

TEST_F(BoardTest, ReportOutcomes) {
    plan(R"([{"id":"A","files":["a/**"]},{"id":"B","files":["b/**"]}])");
    board.next_assignments(kT0);
    EXPECT_EQ(report("lead", "A", 1, "done").kind, ReportOutcome::Kind::Ignored);
    EXPECT_EQ(report("nobody", "A", 1, "done").kind, ReportOutcome::Kind::Ignored);

    // The lease for A is generation 1, so 7 is refused with a request to correct it. The text is
    // #3 because the two assignments took 1 and 2.
    auto stale = report("w1", "A", 7, "done");
    ASSERT_EQ(stale.kind, ReportOutcome::Kind::Reask);
    EXPECT_EQ(stale.text,
              "[team #3 from:ravelthorn re:stale_assignment]\nYour report carries stale assignmentGeneration 7. The "
              "active lease for A is 1. Reply with ONLY a corrected ```team-report``` block using that exact "
              "generation.");
    // The same mistake a second time gets no further re-ask: the report is ignored and the lead
    // learns of it through the digest.
    EXPECT_EQ(report("w1", "A", 7, "done").kind, ReportOutcome::Kind::Uncoordinated);
    EXPECT_EQ(board.digest_queue.back(),
              "Worker One repeated a stale report for A (generation 7, expected 1) \u2014 ignored.");

    auto none = board.on_worker_report("w2", parse_team_report("no block"), kT0);
    EXPECT_EQ(none.kind, ReportOutcome::Kind::Reask);
    // A question reaches the lead but changes no status, so B stays Assigned to w2.
    auto question = report("w2", "B", 1, "question", R"(,"summary":"which API?")");
    ASSERT_EQ(question.kind, ReportOutcome::Kind::Handled);
    EXPECT_TRUE(question.effect.notify_lead);
    EXPECT_FALSE(question.effect.new_status.has_value());
    EXPECT_EQ(board.task("B")->status, TaskStatus::Assigned);
    EXPECT_EQ(board.digest_queue.back(), "Question from Worker Two on B: which API?");

    // need_paths blocks the task and frees the worker. The digest uses the board's own spelling B,
    // not the reported b, and fills in placeholders for the missing paths and summary.
    auto need = report("w2", "b", 1, "need_paths");
    EXPECT_EQ(need.effect.new_status, TaskStatus::Blocked);
    EXPECT_EQ(board.digest_queue.back(), "B needs paths outside its claim ((unspecified)) \u2014 Worker Two: (no summary)");
    EXPECT_EQ(board.member("w2")->status, MemberStatus::Idle);
    EXPECT_EQ(board.claims.claims().size(), 2u);  // blocked tasks keep their claims

    auto unknown = report("w2", "Z", 1, "done");
    EXPECT_TRUE(unknown.effect.notify_lead);
    EXPECT_EQ(board.digest_queue.back(), "Worker Two reported on unknown task Z \u2014 ignored.");
}

TEST_F(BoardTest, DoneReportTruncatesAndReleases) {
    // Both tasks want the same glob, so B falls into wave 1 and can't be assigned until A is set
    // to Done below.
    plan(R"([{"id":"A","files":["a/**"]},{"id":"B","files":["a/**"]}])");
    board.next_assignments(kT0);
    std::string const long_summary(500, 'x');
    auto done = report("w1", "A", 1, "done", fmt::format(R"(,"summary":"{}")", long_summary));
    ASSERT_EQ(done.kind, ReportOutcome::Kind::Handled);
    EXPECT_EQ(done.effect.released.size(), 1u);
    // The 500 character summary is cut to 200 before it is stored.
    EXPECT_EQ(board.task("A")->summary->size(), 200u);
    board.task_mut("A")->status = TaskStatus::Done;
    board.next_assignments(kT0);
    report(board.task("B")->assigned.value(), "B", 1, "done");
    // The same glob coming from two finished tasks is remembered once, so affinity holds no
    // duplicates.
    EXPECT_EQ(board.affinity.at("w1"), std::vector<std::string>{"a/**"});
}

TEST_F(BoardTest, ViolationsDrainOnTheSecondStrike) {
    plan(R"([{"id":"A","files":["a/**"]}])");
    board.next_assignments(kT0);
    auto first = board.record_violation("w1", "b/x");
    EXPECT_EQ(first.strikes, 1u);
    EXPECT_FALSE(first.drained);
    EXPECT_EQ(board.digest_queue.back(), "Ownership violation by Worker One: wrote b/x outside its claim (strike 1).");
    auto second = board.record_violation("w1", "b/y");
    EXPECT_TRUE(second.drained);
    EXPECT_EQ(second.task, "A");
    EXPECT_EQ(second.released.size(), 1u);
    EXPECT_EQ(board.task("A")->status, TaskStatus::Todo);
    EXPECT_EQ(board.member("w1")->status, MemberStatus::Draining);
    EXPECT_EQ(board.digest_queue.back(), "Worker One auto-drained after repeated violations; A returned to the board.");
}

TEST_F(BoardTest, ApplyVerification) {
    plan(R"([{"id":"a"},{"id":"b"},{"id":"c","dependsOn":["a"]}])");
    board.next_assignments(kT0);
    report("w1", "a", 1, "done", R"(,"summary":"did a")");
    // The wave argument counts from 0 but messages count from 1, so passing 1 is reported as wave
    // 2.
    EXPECT_EQ(board.apply_verification(1, {}, "n").error(), "wave 2 is no longer current");
    // b is still being worked on, so naming it as failed rejects the whole call. Nothing is
    // applied halfway: a keeps AwaitingVerification.
    EXPECT_EQ(board.apply_verification(0, {"B"}, "n").error(), "verification named unknown or non-pending task b");
    EXPECT_EQ(board.task("a")->status, TaskStatus::AwaitingVerification);
    report("w2", "b", 1, "done");
    ASSERT_TRUE(board.apply_verification(0, {"A"}, "tests fail").has_value());
    EXPECT_EQ(board.task("a")->status, TaskStatus::Todo);
    EXPECT_EQ(board.task("a")->summary, "did a\nVerification failed: tests fail");
    EXPECT_EQ(board.task("a")->assignment_generation, 1u);
    EXPECT_EQ(board.task("b")->status, TaskStatus::Done);
    EXPECT_EQ(board.apply_verification(0, {}, "n").error(), "wave 1 has no pending verification");
}

TEST_F(BoardTest, MemberLifecycle) {
    plan(R"([{"id":"A","files":["a/**"]},{"id":"B"}])");
    board.add_member("w3", "Worker Three", 3, true, kT0);
    board.next_assignments(kT0);  // A -> w1, B -> w2
    struct Refusal {
        std::string label, target, error;
    };
    Refusal const refusals[] = {
        {"A", "ghost", "unknown team member ghost"},
        {"A", "w2", "worker w2 is not available for reassignment"},
        {"A", "lead", "worker lead is not available for reassignment"},
        {"A", "w3", "worker w3 is not available for reassignment"},  // still spawning
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(board.reassign_task(r.label, r.target, kT0).error(), r.error);
    }
    board.set_member_status("w3", MemberStatus::Idle);
    EXPECT_EQ(board.reassign_task("Z", "w3", kT0).error(), "unknown team task Z");
    board.task_mut("A")->status = TaskStatus::Stalled;
    // Moving a stalled task is one step: the claim passes to w3, the generation rises to 2 and w1
    // becomes Idle again. The next attempt fails because w3 is now busy.
    auto moved = board.reassign_task("a", "w3", kT0 + 1);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->previous, "w1");
    EXPECT_EQ(moved->released.size(), 1u);
    EXPECT_EQ(moved->assignment.generation, 2u);
    EXPECT_EQ(board.task("A")->status, TaskStatus::Assigned);
    EXPECT_EQ(board.member("w1")->status, MemberStatus::Idle);
    EXPECT_EQ(board.claims.claims().front().session_id, "w3");
    EXPECT_EQ(board.reassign_task("A", "w3", kT0).error(), "worker w3 is not available for reassignment");

    EXPECT_EQ(board.force_stop_member("lead").error(), "the Team lead cannot be force-stopped individually");
    auto stopped = board.force_stop_member("w3");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->task, "A");
    EXPECT_EQ(board.member("w3")->status, MemberStatus::Closed);
    EXPECT_EQ(board.task("A")->status, TaskStatus::Todo);
    EXPECT_EQ(board.reassign_task("A", "w1", kT0).error(), "task A is not currently assigned; normal scheduling will place it");

    auto crash = board.on_member_crashed("w1");
    // w1 held no task after the reassignment, so the crash frees nothing and the digest line names
    // no task. A crashed member counts as terminal and can't be drained.
    EXPECT_FALSE(crash.task.has_value());
    EXPECT_EQ(board.digest_queue.back(), "Worker One crashed.");
    EXPECT_EQ(board.request_member_drain("w1").error(), "worker w1 is already terminal");

    auto drain = board.request_member_drain("w2");
    ASSERT_TRUE(drain.has_value());
    EXPECT_EQ(drain->task, "B");
    // w2 is still working on B, so draining waits for it and removal is refused until then. Its
    // done report is still accepted, but leaves it Draining instead of Idle, and that makes
    // removal possible.
    EXPECT_FALSE(drain->close_now);
    EXPECT_EQ(board.remove_closed_member("w2").error(), "worker w2 has not reached a safe close boundary");
    report("w2", "B", 1, "done");
    EXPECT_EQ(board.member("w2")->status, MemberStatus::Draining);
    ASSERT_TRUE(board.remove_closed_member("w2").has_value());
    // Only w2 is gone. The crashed w1 and the closed w3 stay listed until they are removed
    // explicitly.
    ASSERT_EQ(board.members.size(), 3u);
    EXPECT_EQ(board.members[1].session_id, "w1");
    EXPECT_EQ(board.members[2].session_id, "w3");
}

TEST_F(BoardTest, ReassignmentNeedsABudgetSlot) {
    plan(R"([{"id":"A"}])");
    board.add_member("w3", "Worker Three", 3, true, kT0);
    board.set_member_status("w3", MemberStatus::Idle);
    board.next_assignments(kT0);
    report("w1", "A", 1, "blocked");  // frees w1 while A keeps its assignee
    // The blocked report made w1 idle, so it passes the availability check and the refusal comes
    // from A still being assigned to it.
    EXPECT_EQ(board.reassign_task("A", "w1", kT0).error(), "task A is already assigned to w1");
    board.budget.breaker_tripped = true;
    // A reassignment needs an injection too. With the breaker tripped it is refused before
    // anything changes, so A stays with w1.
    EXPECT_EQ(board.reassign_task("A", "w3", kT0).error(), "Team injection budget is exhausted");
    EXPECT_EQ(board.task("A")->assigned, "w1");
}

}  // namespace
}  // namespace ravel::team
