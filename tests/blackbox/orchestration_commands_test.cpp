// The orchestration store's commands through the headless application: a
// definition saved and listed, a run started from its compiled plan (its
// "run.created" sent as "orchestration-run-event"), read and listed, custom
// events and artifacts appended and paged, and the start replayed after a
// restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "orchestration/plan_fixture.h"
#include "storage/storage_test_support.h"
#include "support/harness.h"
#include "support/temp_dir.h"
#include "support/v2_plan_compiler.h"

namespace ravel::test {
namespace {

// Takes one orchestration run from a saved definition to its end and checks the replies, the
// events sent and the rows in the database. The tests save the definition "def-release" before
// they start the run, because the compiled plan refers to it. They all start the run with the same
// arguments and the fixed id "run-bb", each in its own temporary folder. Events of a run are
// numbered from 1, and the tests use these numbers to tell whether a call wrote something. The
// database is read directly for the final state and changed directly only to move a start time
// into the past.
struct OrchestrationCommandsTest : ::testing::Test {
    TempDir dir;
    std::string project;

    void SetUp() override {
        // The folder must exist before its canonical path can be taken. That path has any links
        // resolved, so the plan, the calls and the expected messages share one spelling of the
        // project.
        std::filesystem::create_directories(dir / "project");
        project = std::filesystem::canonical(dir / "project").string();
    }
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    std::filesystem::path db_path() { return dir / "data/ravelthorn.db"; }

    // Definition, policy and budget are copied out of the compiled plan, so the request agrees
    // with the plan it carries. Id and request hash are constants, which makes two calls produce
    // the same start; the replay after the restart depends on that.
    Json start_args() {
        V2PlanBinding binding;
        binding.project_path = project;
        Json plan = compile_v2_plan(plan_fixture_definition(), binding);
        return Json{{"input",
                     {{"id", "run-bb"},
                      {"requestHash", std::string(64, 'e')},
                      {"definitionId", plan["definitionId"]},
                      {"projectPath", project},
                      {"objective", binding.objective},
                      {"specification", "Release notes land before the tag."},
                      {"plan", plan},
                      {"policy", plan["policy"]},
                      {"budget", plan["budget"]},
                      {"baseSha", *binding.base_sha}}}};
    }
};

TEST_F(OrchestrationCommandsTest, DefinitionRunEventsAndArtifactsEndToEnd) {
    Harness h(options());
    auto saved = h.call("orchestration_save_definition",
                        {{"input", {{"id", "def-release"}, {"name", " Release "}, {"plan", plan_fixture_definition()}}}});
    ASSERT_TRUE(saved.contains("ok")) << dump_json(saved);
    EXPECT_EQ(keys_of(saved["ok"]), (std::vector<std::string>{"id", "projectPath", "name", "description", "version",
                                                               "plan", "createdAt", "updatedAt"}));
    // The name is stored trimmed.
    EXPECT_EQ(saved["ok"]["name"], "Release");
    EXPECT_TRUE(saved["ok"]["projectPath"].is_null());
    // The definition was saved without a project, and it is still listed when one project is asked
    // for.
    EXPECT_EQ(h.call("orchestration_list_definitions", {{"projectPath", project}})["ok"].size(), 1u);
    EXPECT_TRUE(h.call("orchestration_get_definition", {{"id", "nope"}})["ok"].is_null());

    auto started = h.call("orchestration_start_run", start_args());
    ASSERT_TRUE(started.contains("ok")) << dump_json(started);
    EXPECT_EQ(started["ok"]["run"]["status"], "queued");
    // Each of these seven steps begins as a first attempt that is pending, which the database
    // check near the end of the test confirms.
    EXPECT_EQ(started["ok"]["steps"].size(), 7u);
    EXPECT_EQ(keys_of(started["ok"]["steps"][0]),
              (std::vector<std::string>{"id", "runId", "nodeId", "attempt", "status", "executor", "sessionId",
                                        "worktreePath", "branch", "input", "output", "errorMessage", "costUsd",
                                        "inputTokens", "outputTokens", "startedAt", "finishedAt", "createdAt",
                                        "updatedAt"}));
    auto created = h.events("orchestration-run-event");
    ASSERT_EQ(created.size(), 1u);
    // A copy is kept for the end of the test, where the replayed event must equal it in every
    // field, its creation time included.
    Json const event = created[0]["payload"];
    EXPECT_EQ(keys_of(event),
              (std::vector<std::string>{"runId", "seq", "stepId", "eventType", "payload", "createdAt"}));
    // Numbering starts at 1, and the step is null because the event concerns the run as a whole.
    EXPECT_EQ(event["seq"], 1);
    EXPECT_TRUE(event["stepId"].is_null());
    EXPECT_EQ(event["eventType"], "run.created");

    // The lambda is called on the spot and changes only the id. The project is the same and its
    // first run is still queued, so the start is refused: a project can have one nonterminal run
    // at a time.
    auto second = h.call("orchestration_start_run", [&] {
        Json args = start_args();
        args["input"]["id"] = "run-other";
        return args;
    }());
    EXPECT_EQ(second["err"], "Database error: Invalid orchestration request: project " + project +
                                 " already has nonterminal orchestration run-bb");

    auto const got = h.call("orchestration_get_run", {{"runId", "run-bb"}});
    EXPECT_EQ(got["ok"]["run"]["id"], "run-bb");
    EXPECT_EQ(keys_of(got["ok"]["run"]),
              (std::vector<std::string>{"id", "definitionId", "definitionVersion", "projectPath", "objective",
                                        "specification", "plan", "policy", "budget", "baseSha", "status",
                                        "lastEventSeq", "errorMessage", "createdAt", "updatedAt", "startedAt",
                                        "finishedAt"}));
    // The specification is checked in the stored run and, on the next line, in the reply to the
    // start, so neither way of building the answer may drop it.
    EXPECT_EQ(got["ok"]["run"]["specification"], "Release notes land before the tag.");
    EXPECT_EQ(started["ok"]["run"]["specification"], "Release notes land before the tag.");
    EXPECT_EQ(h.call("orchestration_get_run", {{"runId", "nope"}})["err"],
              "Database error: Invalid orchestration request: run nope does not exist");
    // Spaces around the project path are trimmed before the lookup. A limit of 0 does not mean an
    // empty list here: the run is still returned.
    auto const listed = h.call("orchestration_list_runs", {{"projectPath", " " + project + " "}, {"limit", 0}});
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["specification"], "Release notes land before the tag.");
    // A known status that matches no run gives an empty list, while an unknown one such as
    // "finished" is an error.
    EXPECT_EQ(h.call("orchestration_list_runs", {{"status", "failed"}})["ok"].size(), 0u);
    EXPECT_TRUE(h.call("orchestration_list_runs", {{"status", "finished"}}).contains("err"));
    EXPECT_EQ(h.call("orchestration_list_nonterminal_runs")["ok"].size(), 1u);

    auto appended = h.call("orchestration_append_event",
                           {{"input", {{"runId", "run-bb"}, {"eventType", "custom.view.opened"}, {"payload", {{"x", 1.0}}}}}});
    ASSERT_TRUE(appended.contains("ok")) << dump_json(appended);
    EXPECT_EQ(appended["ok"]["seq"], 2);
    // The payload is compared as text, so a number that lost its fraction and came back as 1 would
    // be noticed.
    EXPECT_EQ(dump_json(appended["ok"]["payload"]), R"({"x":1.0})");
    // Callers may add only events named custom.*, so they cannot forge a step's change of status.
    // The refusal uses up no number: the artifact saved next gets 3.
    EXPECT_EQ(h.call("orchestration_append_event", {{"input", {{"runId", "run-bb"}, {"eventType", "step.status_changed"}}}})["err"],
              "Database error: Invalid orchestration request: eventType must use the custom.* namespace; "
              "control-plane event names are reserved");
    auto artifact = h.call("orchestration_save_artifact",
                           {{"input", {{"runId", "run-bb"}, {"kind", "report"}, {"name", "summary"}}}});
    ASSERT_TRUE(artifact.contains("ok")) << dump_json(artifact);
    EXPECT_EQ(keys_of(artifact["ok"]), (std::vector<std::string>{"id", "runId", "stepId", "attempt", "kind", "name",
                                                                  "uri", "sha256", "metadata", "createdAt"}));
    EXPECT_EQ(h.call("orchestration_list_artifacts", {{"runId", "run-bb"}})["ok"].size(), 1u);
    auto emitted = h.events("orchestration-run-event");
    // Three events were sent so far: the run's creation, the custom event and the one that saving
    // the artifact adds by itself. The refused append sent none.
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[1]["payload"]["eventType"], "custom.view.opened");
    EXPECT_EQ(emitted[2]["payload"]["eventType"], "artifact.created");
    EXPECT_EQ(emitted[2]["payload"]["seq"], 3);

    // The position is exclusive. Of the events 1, 2 and 3, those after 1 are 2 and 3, and the
    // limit of 1 keeps just number 2.
    auto page = h.call("orchestration_list_events", {{"runId", "run-bb"}, {"afterSeq", 1}, {"limit", 1}});
    ASSERT_EQ(page["ok"].size(), 1u);
    EXPECT_EQ(page["ok"][0]["seq"], 2);
    EXPECT_TRUE(h.call("orchestration_append_event", Json::object()).contains("err"));
    EXPECT_EQ(h.close_and_wait(), 0);

    // The application has exited by now, so the row is its final state. The last event number 3
    // agrees with the three events seen above.
    EXPECT_EQ(rows(db_path(), "SELECT id, definition_id, specification, status, last_event_seq FROM orchestration_runs"),
              (std::vector<std::string>{"'run-bb'|'def-release'|'Release notes land before the tag.'|'queued'|3"}));
    EXPECT_EQ(scalar(db_path(), "SELECT COUNT(*) FROM orchestration_step_attempts WHERE status = 'pending'"), "7");

    // After a restart the same start replays: the stored run and its first event.
    Harness again(options());
    // The id and the hash are those of the first start, so this is answered from the stored run,
    // although a different id was refused for the same project.
    auto replay = again.call("orchestration_start_run", start_args());
    ASSERT_TRUE(replay.contains("ok")) << dump_json(replay);
    // The number is still 3, so the replay wrote no new event; it only sent the first one again.
    EXPECT_EQ(replay["ok"]["run"]["lastEventSeq"], 3);
    auto replayed = again.events("orchestration-run-event");
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed[0]["payload"], event);

    // Deleting the definition keeps its run.
    EXPECT_EQ(again.call("orchestration_delete_definition", {{"id", "def-release"}})["ok"], true);
    // The second delete finds nothing left to remove and answers false instead of an error.
    EXPECT_EQ(again.call("orchestration_delete_definition", {{"id", "def-release"}})["ok"], false);
    // The run loses its link to the definition but can still be read, since it stores its own copy
    // of the plan.
    EXPECT_TRUE(again.call("orchestration_get_run", {{"runId", "run-bb"}})["ok"]["run"]["definitionId"].is_null());
}


// A run driven through its lifecycle and step commands: every answer and
// event comes through the harness, and a cancelled run stays cancelled.
TEST_F(OrchestrationCommandsTest, LifecycleAndStepCommandsDriveARunToItsEnd) {
    Harness h(options());
    ASSERT_TRUE(h.call("orchestration_save_definition",
                       {{"input", {{"id", "def-release"}, {"name", "Release"}, {"plan", plan_fixture_definition()}}}})
                    .contains("ok"));
    ASSERT_TRUE(h.call("orchestration_start_run", start_args()).contains("ok"));
    // On an error the whole reply is returned in place of the status, so a failed comparison
    // prints the error itself.
    auto status = [&](Json const& reply) { return reply.contains("ok") ? reply["ok"]["status"] : reply; };
    auto move = [&](std::string const& to) {
        return h.call("orchestration_transition_run", {{"input", {{"runId", "run-bb"}, {"status", to}}}});
    };
    EXPECT_EQ(status(move("running")), "running");
    EXPECT_EQ(status(h.call("orchestration_pause_run", {{"runId", "run-bb"}})), "paused");
    EXPECT_EQ(h.call("orchestration_list_pending_merge_intents", {{"runId", "run-bb"}})["ok"], Json::array());
    // Resuming puts the run back in the queue and not straight into running, so it has to be moved
    // to running once more.
    EXPECT_EQ(status(h.call("orchestration_resume_run", {{"runId", "run-bb"}})), "queued");
    EXPECT_EQ(status(move("running")), "running");
    // A run id made of spaces counts as empty.
    EXPECT_EQ(h.call("orchestration_pause_run", {{"runId", "  "}})["err"], "runId must not be empty");

    // A move to ready may not bring a result along. The step keeps its status, which is why the
    // retry below finds it pending.
    EXPECT_EQ(h.call("orchestration_transition_step",
                     {{"input", {{"runId", "run-bb"}, {"stepId", "plan"}, {"status", "ready"}, {"output", "x"}}}})["err"],
              "V2 ready transitions cannot carry renderer result or usage metadata");
    EXPECT_EQ(h.call("orchestration_retry_step", {{"runId", "run-bb"}, {"stepId", "plan"}})["err"],
              "Database error: Invalid orchestration request: only failed or cancelled steps can be retried, found "
              "pending");
    // The refused retry created no attempt, so there is still one for each of the seven steps.
    EXPECT_EQ(h.call("orchestration_list_step_attempts", {{"runId", "run-bb"}})["ok"].size(), 7u);
    auto approval = h.call("orchestration_request_approval",
                           {{"input", {{"runId", "run-bb"}, {"stepId", "approve"}, {"attempt", 1},
                                       {"bindingKey", "approve"}, {"kind", "step"}, {"prompt", "Ship it?"}}}});
    ASSERT_TRUE(approval.contains("ok")) << dump_json(approval);
    // The decision is addressed by the approval's own id, which only the reply to the request
    // gives. Rejecting it does not end the run, as the cancel that follows still succeeds.
    auto rejected = h.call("orchestration_reject_decision", {{"approvalId", approval["ok"]["id"]}, {"note", "not yet"}});
    EXPECT_EQ(rejected["ok"]["status"], "rejected");

    auto cancelled = h.call("orchestration_cancel_run", {{"runId", "run-bb"}, {"reason", "stop"}});
    ASSERT_TRUE(cancelled.contains("ok")) << dump_json(cancelled);
    EXPECT_EQ(cancelled["ok"]["status"], "cancelled");
    // The reason given to the cancel is kept as the run's error message.
    EXPECT_EQ(cancelled["ok"]["errorMessage"], "stop");
    // A cancelled run is terminal: it cannot be moved to failed, and the recovery on the next line
    // leaves its status alone.
    EXPECT_EQ(move("failed")["err"], "Run run-bb is already cancelled, not failed");
    EXPECT_EQ(h.call("orchestration_recover_stale_attempts", {{"runId", "run-bb"}})["ok"]["run"]["status"], "cancelled");
    EXPECT_EQ(h.call("orchestration_reconcile_execution_proofs", {{"runId", "run-bb"}})["ok"], Json::array());

    std::vector<std::string> types;
    for (auto const& e : h.events("orchestration-run-event")) types.push_back(e["payload"]["eventType"]);
    EXPECT_EQ(std::count(types.begin(), types.end(), "approval.resolved"), 1);
    // The last event is the run's change of status, so neither the refused move nor the two calls
    // after it added an event of another kind.
    EXPECT_EQ(types.back(), "run.status_changed");
    EXPECT_EQ(h.close_and_wait(), 0);
    EXPECT_EQ(scalar(db_path(), "SELECT status FROM orchestration_runs WHERE id = 'run-bb'"), "'cancelled'");
}

// The watchdog of the running application fails a running run whose
// duration budget ran out, after its cleanup, without any call.
TEST_F(OrchestrationCommandsTest, TheWatchdogEndsARunWhoseDurationRanOut) {
    Harness h(options());
    ASSERT_TRUE(h.call("orchestration_save_definition",
                       {{"input", {{"id", "def-release"}, {"name", "Release"}, {"plan", plan_fixture_definition()}}}})
                    .contains("ok"));
    ASSERT_TRUE(h.call("orchestration_start_run", start_args()).contains("ok"));
    // The run has to be running at this point, because the watchdog's time limit is tested on a
    // running run.
    ASSERT_EQ(h.call("orchestration_transition_run", {{"input", {{"runId", "run-bb"}, {"status", "running"}}}})["ok"]["status"],
              "running");
    // The run started long before its ten hours ran out.
    exec(db_path(), "UPDATE orchestration_runs SET started_at = 1000 WHERE id = 'run-bb'");
    // No call triggers the failure, so the test waits for the event, for at most 20 seconds.
    // Reading the run at once could still find it running.
    auto failed = h.wait_for(
        [](Json const& line) {
            // The checks go from the outside in, because other lines may have no payload or one
            // that is not an object. The outer payload is the event and the inner one holds its
            // details, so the inner one is read only once the type is known.
            return line.contains("payload") && line["payload"].is_object() &&
                   line["payload"].value("eventType", "") == "run.status_changed" &&
                   line["payload"]["payload"].value("to", "") == "failed";
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(failed);
    auto detail = h.call("orchestration_get_run", {{"runId", "run-bb"}});
    EXPECT_EQ(detail["ok"]["run"]["status"], "failed");
    // Only the beginning of the message is compared; what stands in the brackets is left open.
    EXPECT_TRUE(detail["ok"]["run"]["errorMessage"].get<std::string>().starts_with("Duration budget exhausted ("));
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
