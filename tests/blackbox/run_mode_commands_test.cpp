// The run-mode commands through the headless application: the Rev-Izadid
// journal across a restart, the analyst against a provider fake, Loop,
// Vezu-Virov, Vezar-Oze and scheduled jobs fired by the application's timer.
#include <signal.h>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "core/fs.h"
#include "core/time_format.h"
#include "storage/storage_test_support.h"
#include "support/build_paths.h"
#include "support/fake_provider_api.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct RunModeCommandsTest : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
    std::filesystem::path db_path() { return dir / "data/ravelthorn.db"; }
    std::string log_text() {
        return read_text(dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log");
    }
};

Json ok(Json const& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", Json());
}

TEST_F(RunModeCommandsTest, TheJournalSurvivesARestartAndIsRecoveredPaused) {
    {
        Harness h(options());
        EXPECT_TRUE(ok(h.call("voz_start_run", {{"id", "voz-run-1"},
                                                {"primarySessionId", "p"},
                                                {"vozSessionId", "v"},
                                                {"projectPath", "/proj"},
                                                {"configJson", R"({"task":"T"})"}}))
                        .is_null());
        EXPECT_TRUE(ok(h.call("voz_record_event", {{"id", "voz-evt-1"},
                                                   {"runId", "voz-run-1"},
                                                   {"kind", "turn"},
                                                   {"actor", "primary"},
                                                   {"payloadJson", R"({"summary":"s"})"},
                                                   {"diffStatsJson", R"({"added":1,"removed":0})"}}))
                        .is_null());
        EXPECT_EQ(h.call("voz_record_event", {{"id", "x"},
                                              {"runId", "missing"},
                                              {"kind", "turn"},
                                              {"actor", "primary"},
                                              {"payloadJson", "{}"}})["err"],
                  "Failed to record duo event: Database error: Insert voz_event failed: FOREIGN KEY constraint "
                  "failed");
        EXPECT_TRUE(ok(h.call("voz_record_snapshot", {{"id", "snap"},
                                                      {"runId", "voz-run-1"},
                                                      {"narrative", "n"},
                                                      {"metricsJson", "{}"},
                                                      {"seriesJson", "[]"}}))
                        .is_null());
        EXPECT_TRUE(ok(h.call("voz_start_run", {{"id", "voz-run-2"},
                                                {"primarySessionId", "p"},
                                                {"vozSessionId", "v"},
                                                {"projectPath", "/proj"},
                                                {"configJson", "{}"}}))
                        .is_null());
        EXPECT_TRUE(ok(h.call("voz_complete_run", {{"id", "voz-run-2"}, {"status", "completed"}, {"outcome", "stopped"}}))
                        .is_null());
        h.signal_and_wait(SIGKILL);
    }
    Harness h(options());
    Json recovered = ok(h.call("voz_recover_interrupted"));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["id"], "voz-run-1");
    EXPECT_EQ(recovered[0]["status"], "running");
    Json run = ok(h.call("voz_get_run", {{"id", "voz-run-1"}}));
    EXPECT_EQ(run["status"], "paused");
    EXPECT_EQ(run["outcome"], "interrupted-by-restart");
    EXPECT_TRUE(run["completedAt"].is_number_integer());
    EXPECT_TRUE(ok(h.call("voz_get_run", {{"id", "none"}})).is_null());
    EXPECT_EQ(ok(h.call("voz_list_runs", {{"projectPath", "/proj"}})).size(), 2u);
    Json events = ok(h.call("voz_list_events", {{"runId", "voz-run-1"}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(keys_of(events[0]),
              (std::vector<std::string>{"id", "runId", "ts", "kind", "actor", "payloadJson", "diffStatsJson"}));
    EXPECT_EQ(ok(h.call("voz_latest_snapshot", {{"runId", "voz-run-1"}}))["id"], "snap");
    EXPECT_TRUE(ok(h.call("voz_latest_snapshot", {{"runId", "voz-run-2"}})).is_null());
    EXPECT_TRUE(ok(h.call("voz_recover_interrupted")).empty());

    EXPECT_EQ(h.call("voz_log_completion", {{"runId", "none"}, {"outcome", "x"}})["err"], "Voz run not found: none");
    EXPECT_EQ(h.call("voz_log_completion", {{"runId", "voz-run-1"}, {"outcome", "stopped"}})["err"],
              "Database error: Insert changelog entry failed: FOREIGN KEY constraint failed");
    h.close_and_wait();
    exec(db_path(), "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES "
                    "('p', 'codex', 'n', '/proj', 'stopped', '2026-01-01T00:00:00Z')");
    Harness again(options());
    EXPECT_TRUE(ok(again.call("voz_log_completion", {{"runId", "voz-run-1"}, {"outcome", "stopped"}})).is_null());
    EXPECT_EQ(rows(db_path(), "SELECT headline, description, category FROM changelog_entries"),
              (std::vector<std::string>{"'Voz run: T'|'Outcome: stopped. 1 turns \u00b7 0 agreements \u00b7 0 "
                                        "disagreements \u00b7 0 repairs \u00b7 0 drift.'|'rev-izadid'"}));
}

TEST_F(RunModeCommandsTest, TheAnalystAnswersLogsItsCallAndAnnouncesTheSnapshot) {
    FakeProviderApi fake;
    std::filesystem::create_directories(dir / "data");
    write_text(dir / "data/settings.json",
               dump_json(Json{{"voz", {{"analystProvider", "anthropic"}, {"analystModel", "claude-test"}}},
                              {"apiKeys", {{"anthropic", "sk-ant-black-box"}}},
                              {"providerEndpoints", fake.endpoint_overrides()}}));
    fake.answer(FakeProviderApi::anthropic_path(),
                json_reply(anthropic_reply(R"({"headline":"On track","collaborationHealth":{"score":80}})")));
    Harness h(options());
    ok(h.call("voz_start_run", {{"id", "r"}, {"primarySessionId", "p"}, {"vozSessionId", "v"},
                                {"projectPath", "/proj"}, {"configJson", "{}"}}));
    Json report = ok(h.call("voz_analyze", {{"runId", "r"}}));
    EXPECT_EQ(report["headline"], "On track");
    EXPECT_EQ(report["collaborationHealth"]["score"], 80);
    auto announced = h.wait_for([](Json const& line) { return line.value("event", "") == "voz:snapshot"; });
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["payload"]["runId"], "r");
    EXPECT_EQ((*announced)["payload"]["report"], report);
    EXPECT_EQ(h.call("voz_analyze", {{"runId", "nope"}})["err"], "Voz run not found: nope");
    h.close_and_wait();
    EXPECT_EQ(rows(db_path(), "SELECT provider, model, session_id, outcome FROM api_logs"),
              std::vector<std::string>{"'anthropic'|'claude-test'|'r'|'ok'"});
    EXPECT_EQ(scalar(db_path(), "SELECT COUNT(*) FROM voz_analyst_snapshots"), "1");
}

TEST_F(RunModeCommandsTest, LoopVezuVirovAndVezarOze) {
    TempDir project;
    write_text(project / "package.json", R"({"scripts":{"lint":"eslint"}})");
    Harness h(options());
    Json doc = {{"schemaVersion", 1}, {"id", "l1"}, {"projectPath", "/p"}, {"sessionId", "s"},
                {"status", "running"}, {"createdAt", 1}, {"updatedAt", 2}};
    Json save = {{"id", "l1"}, {"projectPath", "/p"}, {"sessionId", "s"}, {"status", "running"},
                 {"dataJson", doc.dump()}, {"createdAt", 1}, {"updatedAt", 2}};
    EXPECT_TRUE(ok(h.call("save_loop_run_state", save)).is_null());
    save["id"] = "l2";
    EXPECT_EQ(h.call("save_loop_run_state", save)["err"],
              "Loop snapshot field `id` does not match its indexed value");
    EXPECT_EQ(ok(h.call("load_loop_run_state", {{"id", "l1"}}))["dataJson"], doc.dump());
    EXPECT_EQ(ok(h.call("list_loop_run_states")).size(), 1u);
    EXPECT_EQ(h.call("list_loop_run_states", {{"projectPath", ""}})["err"],
              "Project path cannot be empty when filtering loop runs");
    EXPECT_TRUE(ok(h.call("delete_loop_run_state", {{"id", "l1"}})).is_null());
    Json gates = ok(h.call("detect_loop_quality_gates", {{"projectPath", project.path().string()}}));
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0]["command"], "npm run lint");
    std::string signature = ok(h.call("workspace_build_signature", {{"projectPath", project.path().string()}}));
    EXPECT_EQ(signature.size(), 19u);
    EXPECT_EQ(ok(h.call("workspace_build_signature", {{"projectPath", (project / "none").string()}})), "");

    EXPECT_TRUE(ok(h.call("save_self_drive_state", {{"projectPath", "/p"}, {"dataJson", "abc"}})).is_null());
    EXPECT_EQ(ok(h.call("load_self_drive_state", {{"projectPath", "/p"}})), "abc");
    EXPECT_EQ(ok(h.call("list_self_drive_states")), Json::parse(R"([{"projectPath":"/p","dataJson":"abc"}])"));
    EXPECT_TRUE(ok(h.call("delete_self_drive_state", {{"projectPath", "/p"}})).is_null());
    EXPECT_TRUE(ok(h.call("load_self_drive_state", {{"projectPath", "/p"}})).is_null());

    EXPECT_TRUE(ok(h.call("save_observation", {{"id", "o1"}, {"projectPath", "/p"}, {"text", "t"}, {"category", "c"},
                                               {"createdAt", "a"}, {"lastReferencedAt", "b"}}))
                    .is_null());
    EXPECT_EQ(ok(h.call("load_observations", {{"projectPath", "/p"}}))[0]["lastReferencedAt"], "b");
    EXPECT_TRUE(ok(h.call("delete_observation", {{"id", "o1"}})).is_null());
    EXPECT_TRUE(ok(h.call("load_observations", {{"projectPath", "/p"}})).empty());
    std::string persona = ok(h.call("read_super_bro_module", {{"moduleName", "persona"}}));
    EXPECT_EQ(persona, read_text(source_root() / "resources/vezar-oze/persona.md"));
    for (char const* module : {"knowledge-claude-response", "knowledge-post-change", "knowledge-build-errors",
                               "knowledge-test-failures", "knowledge-runtime-errors", "knowledge-guide-transitions",
                               "knowledge-user-stuck", "knowledge-safety", "knowledge-session-start"})
        EXPECT_TRUE(h.call("read_super_bro_module", {{"moduleName", module}}).contains("ok")) << module;
    std::string err = h.call("read_super_bro_module", {{"moduleName", "../../../user-guide"}})["err"];
    EXPECT_TRUE(err.starts_with("Module not found: ")) << err;
    h.close_and_wait();
    EXPECT_NE(log_text().find("Deleted Vezu-Virov run state for /p"), std::string::npos);
}

TEST_F(RunModeCommandsTest, ScheduledJobsFireFromTheTimerAndMissedOnesAreSkippedAtStart) {
    std::int64_t const now = unix_seconds();
    Json job = {{"id", "j1"},       {"projectPath", "/p"}, {"name", "Nightly"}, {"query", "run"},
                {"agentId", "codex"}, {"enabled", true},   {"kind", "daily"},   {"nextRunAt", now},
                {"createdAt", 0},     {"updatedAt", 0}};
    {
        Harness h(options());
        EXPECT_EQ(h.call("save_scheduled_job", {{"job", {{"id", " "}, {"projectPath", "/p"}, {"name", "n"},
                                                         {"query", "q"}, {"agentId", "a"}, {"enabled", true},
                                                         {"kind", "daily"}, {"createdAt", 0}, {"updatedAt", 0}}}})["err"],
                  "Scheduled job id must not be empty");
        // Due from a second after the start: not missed, so the first tick fires it.
        job["nextRunAt"] = unix_seconds() + 1;
        Json saved = ok(h.call("save_scheduled_job", {{"job", job}}));
        EXPECT_GE(saved["createdAt"].get<std::int64_t>(), now);
        EXPECT_EQ(saved["jobType"], "standard");
        auto due = h.wait_for([](Json const& line) { return line.value("event", "") == "scheduler-job-due"; },
                              std::chrono::seconds(20));
        ASSERT_TRUE(due);
        EXPECT_EQ((*due)["payload"]["id"], "j1");
        EXPECT_TRUE(ok(h.call("list_scheduled_jobs"))[0]["nextRunAt"].is_null());

        Json run = {{"id", "run1"}, {"jobId", "j1"}, {"projectPath", "/p"}, {"jobName", "Nightly"},
                    {"status", "running"}, {"outcome", ""}, {"startedAt", now}};
        EXPECT_TRUE(ok(h.call("record_scheduled_job_run", {{"run", run}})).is_null());
        run["jobId"] = "";
        EXPECT_EQ(h.call("record_scheduled_job_run", {{"run", run}})["err"], "Scheduled job run requires id and job_id");
        EXPECT_EQ(ok(h.call("list_scheduled_job_runs", {{"jobId", "j1"}}))[0]["partNumber"], 1);
        EXPECT_TRUE(ok(h.call("set_scheduled_job_next_run", {{"id", "j1"}, {"nextRunAt", now - 100},
                                                            {"lastRunAt", now}, {"lastStatus", "ok"}}))
                        .is_null());
        EXPECT_TRUE(ok(h.call("set_scheduled_job_enabled", {{"id", "nobody"}, {"enabled", false}})).is_null());
        EXPECT_TRUE(ok(h.call("list_usage_windows")).is_array());
        h.close_and_wait();
    }
    // j1 was missed while the application was closed; a chain part is not skipped.
    exec(db_path(), "INSERT INTO scheduled_jobs (id, project_path, name, query, created_at, updated_at, next_run_at, "
                    "chain_part) VALUES ('chain', '/p', 'c', 'q', 1, 1, " + std::to_string(now - 100) + ", 3)");
    Harness h(options());
    auto due = h.wait_for([](Json const& line) { return line.value("event", "") == "scheduler-job-due"; },
                          std::chrono::seconds(20));
    ASSERT_TRUE(due);
    EXPECT_EQ((*due)["payload"]["id"], "chain");
    Json jobs = ok(h.call("list_scheduled_jobs"));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]["id"], "j1");
    EXPECT_TRUE(jobs[1]["nextRunAt"].is_null());
    EXPECT_EQ(jobs[1]["lastStatus"], "ok");
    EXPECT_EQ(h.events("scheduler-job-due").size(), 1u);

    EXPECT_TRUE(ok(h.call("delete_scheduled_job", {{"id", "j1"}})).is_null());
    EXPECT_TRUE(ok(h.call("list_scheduled_job_runs")).empty());
    EXPECT_EQ(ok(h.call("list_scheduled_jobs")).size(), 1u);
}

}  // namespace
}  // namespace ravel::test
