/*
 * Covers the life of a run in the store: starting it, replaying the same start, listing it, moving
 * it between statuses and proving that it owns nothing any more. A start needs a saved definition
 * and writes the run, its start request, one attempt per node and the first event together, so
 * several tests count rows after a refusal to see that nothing stayed. Later changes go through
 * transition_orchestration_run, which returns the run with the events it appended. Direct SQL sets
 * up states that the tested calls would not produce in a few steps, and `now` supplies the times
 * that `clock` reports.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "orchestration/store/runs.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

using S = OrchestrationRunStatus;

class RunStoreTest : public StoreFixture {};

TEST_F(RunStoreTest, StartCreatesQueuedRunOnePendingAttemptPerNodeAndRunCreated) {
    auto input = start_input();
    // The start looks up the definition by id and is refused if it is missing, so the save has to
    // come first.
    save_definition(input);
    auto started = start_orchestration_run(*db, input, clock);
    ASSERT_TRUE(started) << started.error().message();
    // These are references into `started`, so they stay valid only as long as it does.
    auto const& [detail, event] = *started;
    EXPECT_EQ(detail.run.status, S::Queued);
    // The run already counts its own run.created event, which has seq 1.
    EXPECT_EQ(detail.run.last_event_seq, 1);
    EXPECT_EQ(detail.run.definition_version, 1);
    EXPECT_EQ(detail.run.created_at, now);
    EXPECT_FALSE(detail.run.started_at);
    // Stops the test on a wrong count, because front() and back() below are undefined on an empty
    // vector.
    ASSERT_EQ(detail.steps.size(), 7u);
    // Ordered by node id, not plan order.
    EXPECT_EQ(detail.steps.front().node_id, "approve");
    // Sorted, the seven ids are approve, build, check, docs, plan, review and ship.
    EXPECT_EQ(detail.steps.back().node_id, "ship");
    for (auto const& step : detail.steps) {
        EXPECT_EQ(step.status, OrchestrationStepStatus::Pending);
        EXPECT_EQ(step.attempt, 1);
        EXPECT_EQ(step.id.size(), 36u);
    }
    EXPECT_EQ(event.seq, 1);
    EXPECT_EQ(event.event_type, "run.created");
    EXPECT_EQ(dump_json(event.payload), R"({"status":"queued"})");
    EXPECT_EQ(scalar("SELECT project_key FROM orchestration_runs"), project);
}

TEST_F(RunStoreTest, ReplayAnswersTheStoredRunAndRefusesADifferentRequest) {
    auto input = start_input();
    // The blanks around the id are trimmed before it is stored, so the run below is found as
    // "run-1".
    input.id = "  run-1  ";
    input.request_hash = std::string(64, 'a');
    save_definition(input);
    auto first = start_orchestration_run(*db, input, clock);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->first.run.id, "run-1");

    // The run moves on; a replay still answers the first event.
    ASSERT_TRUE(transition_orchestration_run(*db, {"run-1", S::Running, std::nullopt}, clock));
    auto replay_input = input;
    // The same digest in capitals counts as the same request, so upper and lower case hex must
    // compare equal.
    replay_input.request_hash = std::string(64, 'A');
    // Moves the clock so that a newly written event would carry another created_at than the first
    // one.
    now += 5;
    auto replay = start_orchestration_run(*db, replay_input, clock);
    ASSERT_TRUE(replay) << replay.error().message();
    EXPECT_EQ(replay->second.seq, 1);
    EXPECT_EQ(replay->second.created_at, first->second.created_at);
    // The two halves of the answer differ in age: the event is the original one, while the run is
    // read as it stands now.
    EXPECT_EQ(replay->first.run.status, S::Running);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orchestration_runs"), "1");

    struct Case {
        std::string_view name;
        std::function<void(StartOrchestrationRunInput&)> edit;
        std::string expected;
    };
    // Each case changes one field of the accepted request. The changed specification keeps the old
    // hash and is still refused, so the content is compared as well as the hash the client sent.
    // The last two cases fail on the form of the hash: it is required once the client picks the
    // run id, and "abc" is too short.
    std::vector<Case> const cases = {
        {"other hash", [](auto& in) { in.request_hash = std::string(64, 'b'); },
         "run id run-1 was already used by a different start request"},
        {"other specification", [](auto& in) { in.specification = "x"; },
         "run id run-1 was already used by a different start request"},
        {"no hash", [](auto& in) { in.request_hash.reset(); },
         "requestHash is required with a client-generated run id"},
        {"short hash", [](auto& in) { in.request_hash = "abc"; },
         "requestHash must be a 64-character SHA-256 hex digest"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // A new copy per case, so that no edit carries over into the next one.
        auto edited = input;
        c.edit(edited);
        auto refused = start_orchestration_run(*db, edited, clock);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), std::string(kRefused) + c.expected);
    }
}

TEST_F(RunStoreTest, ARunWithoutStartRequestCannotBeReplayed) {
    auto input = start_input();
    input.id = "run-old";
    input.request_hash = std::string(64, 'c');
    start(input);
    // Keeps the run but removes the stored request. Without it there is nothing to compare a
    // replay with, so even an identical input is refused.
    exec("DELETE FROM orchestration_start_requests");
    auto refused = start_orchestration_run(*db, input, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              std::string(kRefused) + "run run-old predates idempotent start and cannot be replayed");
}

TEST_F(RunStoreTest, OneNonterminalRunPerProjectWhateverPathNamesIt) {
    auto first = start(start_input());
    // Gives the same directory a second path. The two strings differ, so the start can find the
    // conflict only by comparing what the paths resolve to.
    std::filesystem::create_directory_symlink(project, dir_ / "alias");
    auto input = start_input();
    ravel::test::V2PlanBinding binding;
    // The path is part of the compiled plan, so the plan and the input are both built again from
    // this binding.
    binding.project_path = (dir_ / "alias").string();
    input = ravel::test::v2_start_input(ravel::test::compile_v2_plan(ravel::test::plan_fixture_definition(), binding),
                                        binding);
    auto refused = start_orchestration_run(*db, input, clock);
    ASSERT_FALSE(refused);
    // The message names the alias as the caller wrote it, not the path it resolves to.
    EXPECT_EQ(refused.error().message(), std::string(kRefused) + fmt::format("project {} already has nonterminal "
                                                                             "orchestration {}",
                                                                             binding.project_path, first.run.id));
    // Once the first run ended, the project is free again.
    ASSERT_TRUE(transition_orchestration_run(*db, {first.run.id, S::Cancelled, std::nullopt}, clock));
    EXPECT_TRUE(start_orchestration_run(*db, input, clock));
}

TEST_F(RunStoreTest, DefinitionRefusalsWriteNothing) {
    auto input = start_input();
    // Nothing has been saved yet, so the lookup of the definition fails.
    auto missing = start_orchestration_run(*db, input, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), std::string(kRefused) + "definition def-release does not exist");

    save_definition(input);
    SaveOrchestrationDefinitionInput changed;
    // Saving under the same id replaces what the start compares against, while `input` still
    // carries the earlier snapshot. One changed node title is enough for a mismatch.
    changed.id = input.definition_id;
    changed.name = "Release";
    changed.plan = input.plan["definitionSnapshot"];
    changed.plan["nodes"][0]["title"] = "Plan it differently";
    ASSERT_TRUE(save_orchestration_definition(*db, changed, clock));
    auto differs = start_orchestration_run(*db, input, clock);
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().message(),
              std::string(kRefused) + "V2 definitionSnapshot does not match the referenced durable definition");
    // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM orchestration_runs) + (SELECT COUNT(*) FROM "
                     "orchestration_step_attempts) + (SELECT COUNT(*) FROM orchestration_events)"),
              "0");
}

TEST_F(RunStoreTest, AFailingStatementLeavesNothingOfTheStart) {
    auto input = start_input();
    input.id = "run-x";
    input.request_hash = std::string(64, 'd');
    save_definition(input);
    // Makes the insert of one particular step fail partway through the start. In SQLite,
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the start
    // has to roll back the rest itself.
    exec("CREATE TRIGGER fail_ship BEFORE INSERT ON orchestration_step_attempts WHEN NEW.node_id = 'ship' "
         "BEGIN SELECT RAISE(ABORT, 'ship refused'); END");
    auto failed = start_orchestration_run(*db, input, clock);
    ASSERT_FALSE(failed);
    // Combines the context of the failing call with the trigger's own text.
    EXPECT_EQ(failed.error().message(), "Database error: Insert orchestration step failed: ship refused");
    EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM orchestration_runs) + (SELECT COUNT(*) FROM "
                     "orchestration_start_requests) + (SELECT COUNT(*) FROM orchestration_step_attempts)"),
              "0");
    // The connection is left outside any transaction.
    exec("DROP TRIGGER fail_ship");
    // The same id and hash are accepted as a first start, because the failed one left neither a
    // run nor a request behind.
    EXPECT_TRUE(start_orchestration_run(*db, input, clock));
}

TEST_F(RunStoreTest, APoisonedLockFailsEveryCallWithItsOwnContext) {
    // No definition is saved and no run exists, yet both calls report the lock. They take it
    // before they look anything up, and each names its own purpose in the message.
    poison();
    auto started = start_orchestration_run(*db, start_input(), clock);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Database error: Lock orchestration database failed: poisoned mutex");
    auto proof = assert_orchestration_run_durable_zero(*db, "run");
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().message(), "Database error: Lock orchestration durable-zero proof failed: poisoned mutex");
}

TEST_F(RunStoreTest, ReadsAndListsBoundTheirLimitsAndMatchByKeyOrPath) {
    auto first = start(start_input());
    EXPECT_EQ(get_orchestration_run(*db, "nope").error().message(), std::string(kRefused) + "run nope does not exist");
    // Unlike a start, a read does not trim the id, so the leading blank makes it unknown. The
    // message repeats the id as given, hence the two spaces after "run".
    EXPECT_EQ(get_orchestration_run(*db, " " + first.run.id).error().message(),
              std::string(kRefused) + fmt::format("run  {} does not exist", first.run.id));
    // Terminal runs of other "projects" stored before project keys existed.
    for (int i = 0; i < 3; ++i)
        exec(fmt::format("INSERT INTO orchestration_runs (id, project_path, objective, plan_json, status, created_at, "
                         "updated_at) VALUES ('old-{0}', '/gone/project', 'o', '{{}}', 'failed', {0}, {0})",
                         i));
    struct Case {
        std::optional<std::string> path;
        std::optional<S> status;
        std::optional<std::int64_t> limit;
        std::size_t expected;
    };
    // Four runs are stored: the started one and three old ones. Limits of 0 and -5 both act as 1.
    // The padded path is trimmed, and its limit of 2 cuts three matches to two. An empty path is
    // still a filter and matches nothing, while nullopt turns the filter off.
    std::vector<Case> const cases = {
        {std::nullopt, std::nullopt, std::nullopt, 4}, {std::nullopt, std::nullopt, 0, 1},
        {std::nullopt, std::nullopt, -5, 1},           {std::nullopt, std::nullopt, 10000, 4},
        {"  /gone/project ", std::nullopt, 2, 2},      {project, std::nullopt, std::nullopt, 1},
        {std::nullopt, S::Failed, std::nullopt, 3},    {std::string(""), std::nullopt, std::nullopt, 0},
    };
    for (auto const& c : cases) {
        auto runs = list_orchestration_runs(*db, c.path, c.status, c.limit);
        ASSERT_TRUE(runs) << runs.error().message();
        EXPECT_EQ(runs->size(), c.expected) << c.path.value_or("<none>");
    }
    // The old rows carry the times 0, 1 and 2, so the started run comes first when the newest
    // leads.
    auto newest = list_orchestration_runs(*db, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(newest->front().id, first.run.id);
    // The three old runs are failed and therefore terminal, which leaves the queued one.
    auto open = list_nonterminal_orchestration_runs(*db, std::nullopt);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ(open->front().id, first.run.id);
    EXPECT_TRUE(list_nonterminal_orchestration_runs(*db, std::string("/gone/project"))->empty());
}

TEST_F(RunStoreTest, RunStatusRulesTable) {
    // Lists the permitted targets per status, leaving out the status itself. Recovering can be
    // entered from each of the other statuses that are not terminal, Succeeded only from Running
    // or Recovering, and the three terminal statuses lead nowhere.
    std::vector<std::pair<S, std::vector<S>>> const allowed = {
        {S::Draft, {S::Validating, S::Cancelled, S::Recovering}},
        {S::Validating, {S::AwaitingApproval, S::Queued, S::Failed, S::Cancelled, S::Recovering}},
        {S::AwaitingApproval, {S::Queued, S::Failed, S::Cancelled, S::Recovering}},
        {S::Queued, {S::Running, S::Paused, S::Failed, S::Cancelled, S::Recovering}},
        {S::Running, {S::Paused, S::WaitingUser, S::Succeeded, S::Failed, S::Cancelled, S::Recovering}},
        {S::Paused, {S::Queued, S::Running, S::WaitingUser, S::Failed, S::Cancelled, S::Recovering}},
        {S::WaitingUser, {S::Running, S::Paused, S::Failed, S::Cancelled, S::Recovering}},
        {S::Recovering, {S::Running, S::Paused, S::WaitingUser, S::Succeeded, S::Failed, S::Cancelled}},
        {S::Succeeded, {}}, {S::Failed, {}}, {S::Cancelled, {}},
    };
    // With 11 statuses in both lists the loop checks 121 pairs. A new status must be added to
    // both, or its pairs go untested.
    std::vector<S> const all = {S::Draft,  S::Validating,  S::AwaitingApproval, S::Queued,
                                S::Running, S::Paused,     S::WaitingUser,      S::Succeeded,
                                S::Failed, S::Cancelled,   S::Recovering};
    for (auto const& [from, targets] : allowed)
        for (S to : all) {
            // Staying in the same status is permitted too, even for a terminal one.
            bool const expected = from == to || std::find(targets.begin(), targets.end(), to) != targets.end();
            EXPECT_EQ(run_status_can_transition(from, to), expected) << as_str(from) << " -> " << as_str(to);
        }
}

TEST_F(RunStoreTest, TransitionsKeepStartTimeStoreAndClearErrorsAndRefuseOutsideTheRules) {
    auto run = start(start_input()).run;
    auto refused = transition_orchestration_run(*db, {run.id, S::Succeeded, std::nullopt}, clock);
    EXPECT_EQ(refused.error().message(), std::string(kRefused) + "run status cannot transition from queued to succeeded");

    now = 100;
    auto running = transition_orchestration_run(*db, {run.id, S::Running, std::nullopt}, clock);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->run.started_at, 100);
    ASSERT_EQ(running->events.size(), 1u);
    // The error key is written as null when there is no error, not left out.
    EXPECT_EQ(dump_json(running->events[0].payload), R"({"from":"queued","to":"running","error":null})");
    now = 200;
    auto paused = transition_orchestration_run(*db, {run.id, S::Paused, std::string("hold")}, clock);
    EXPECT_EQ(paused->run.error_message, "hold");
    // The same status again: nothing written, no event, whatever error it carries.
    auto same = transition_orchestration_run(*db, {run.id, S::Paused, std::string("other")}, clock);
    EXPECT_TRUE(same->events.empty());
    EXPECT_EQ(same->run.error_message, "hold");
    EXPECT_EQ(same->run.updated_at, 200);
    now = 300;
    // Entering Running a second time at 300 keeps the start time of 100. The transition carries no
    // error, so the earlier "hold" is cleared.
    auto again = transition_orchestration_run(*db, {run.id, S::Running, std::nullopt}, clock);
    EXPECT_EQ(again->run.started_at, 100);
    EXPECT_FALSE(again->run.error_message);
    EXPECT_FALSE(again->run.finished_at);
}

TEST_F(RunStoreTest, TerminalTransitionCancelsApprovalsAndUnfinishedAttemptsInOneJournal) {
    auto run = start(start_input()).run;
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, S::Running, std::nullopt}, clock));
    // Sets up three kinds of attempt: plan and docs running with the sessions s-plan and s-docs,
    // check already finished at 5, and the rest still pending. The approval row waits on the
    // approve step.
    exec(fmt::format("UPDATE orchestration_step_attempts SET status = 'running', session_id = 's-' || node_id "
                     "WHERE run_id = '{0}' AND node_id IN ('plan', 'docs');"
                     "UPDATE orchestration_step_attempts SET status = 'succeeded', finished_at = 5 WHERE run_id = '{0}' "
                     "AND node_id = 'check';"
                     "INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, status, "
                     "requested_at) VALUES ('ap-1', '{0}', 'approve', 1, 'step', 'Ship?', 'pending', 1);",
                     run.id));
    now = 900;
    auto cancelled = transition_orchestration_run(*db, {run.id, S::Cancelled, std::string("stop")}, clock);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    std::vector<std::string> types;
    // Events of the run itself have no step id and show up as "-".
    for (auto const& e : cancelled->events) types.push_back(e.event_type + ":" + e.step_id.value_or("-"));
    // The order is part of the contract: the approval first, then the steps by node id, then the
    // run. Seven nodes give six step events, because check had already finished and is left alone.
    EXPECT_EQ(types, (std::vector<std::string>{"approval.resolved:approve", "step.status_changed:approve",
                                               "step.status_changed:build", "step.status_changed:docs",
                                               "step.status_changed:plan", "step.status_changed:review",
                                               "step.status_changed:ship", "run.status_changed:-"}));
    EXPECT_EQ(dump_json(cancelled->events[0].payload),
              R"({"approvalId":"ap-1","status":"cancelled","attempt":1,"snapshotSha":null,"automatic":true,)"
              R"("note":"Approval expired because orchestration run entered terminal status cancelled."})");
    // Index 3 is the docs step. It takes over the run's error "stop", and its trigger records that
    // the run ended it.
    EXPECT_EQ(dump_json(cancelled->events[3].payload),
              R"({"attempt":1,"from":"running","to":"cancelled","sessionId":"s-docs","error":"stop",)"
              R"("trigger":"run.terminalized"})");
    EXPECT_EQ(cancelled->run.finished_at, 900);
    // The run's counter must match the last event of the batch, or the next event would not
    // continue the sequence.
    EXPECT_EQ(cancelled->run.last_event_seq, cancelled->events.back().seq);
    // The finished step keeps its own time of 5 instead of getting 900.
    EXPECT_EQ(scalar(fmt::format("SELECT finished_at FROM orchestration_step_attempts WHERE run_id = '{}' "
                                 "AND node_id = 'check'",
                                 run.id)),
              "5");
    EXPECT_EQ(transition_orchestration_run(*db, {run.id, S::Running, std::nullopt}, clock).error().message(),
              std::string(kRefused) + "run status cannot transition from cancelled to running");
}

TEST_F(RunStoreTest, SuccessNeedsEveryLatestAttemptFinishedWithProof) {
    auto run = start(start_input()).run;
    ASSERT_TRUE(transition_orchestration_run(*db, {run.id, S::Running, std::nullopt}, clock));
    // No step has been worked on, so all seven are pending. The refusal names approve, the first
    // in node id order.
    auto refused = transition_orchestration_run(*db, {run.id, S::Succeeded, std::nullopt}, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(kRefused) + "V2 run cannot succeed while node approve is pending");
    // The refused transition must leave the stored status as it was.
    EXPECT_EQ(scalar(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", run.id)), "running");
}

TEST_F(RunStoreTest, DurableZeroProofCountsWhatTheRunStillOwns) {
    auto run = start(start_input()).run;
    // Pending steps do not count as owned effects, so a run that was just started passes.
    EXPECT_TRUE(assert_orchestration_run_durable_zero(*db, run.id));
    // The row has no settled_at, so it counts as one active session. The message gives all three
    // counts, including those that are zero.
    exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                     "created_at) VALUES ('s1', '{}', 'plan', 1, 'agent_turn', 1)",
                     run.id));
    EXPECT_EQ(assert_orchestration_run_durable_zero(*db, run.id).error().message(),
              std::string(kRefused) + fmt::format("run {} still owns durable effects (active managed sessions: 1, "
                                                  "reserved commands: 0, reserved reviews: 0)",
                                                  run.id));
    // An id made of blanks is treated as empty and refused before any run is looked for.
    EXPECT_EQ(assert_orchestration_run_durable_zero(*db, "  ").error().message(),
              std::string(kRefused) + "runId must not be empty");
}

}  // namespace
}  // namespace ravel::orchestration::test
