// Monitoring through the headless application: a project's configuration
// with a file source and a sealed secret, a scan that turns log lines into
// findings, the finding and run queries, and the removal of it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "storage/storage_test_support.h"
#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Saves monitored projects, scans their sources and checks what comes back, both in the replies
// and in the files the application keeps in its data folder. The scanning tests build their
// request from a configuration and a list of sources, and they must save it first, since a scan of
// an unsaved project is refused. The fixture writes the log file before a harness starts, so the
// expected counts follow from its five lines. Findings, runs and read positions carry over from
// one scan to the next within a test, so the order of the calls matters.
Json config_json(std::string const& project) {
    return {{"projectPath", project},  {"enabled", true},          {"gitRepoUrl", ""},
            {"reportBranch", ""},      {"triageProvider", ""},     {"triageModel", ""},
            {"investigateAgentId", "claude_code"}, {"investigateModel", " opus "}, {"investigateEffort", ""},
            {"scheduleTime", "03:00"}, {"autoInvestigate", false}, {"createdAt", 0},
            {"updatedAt", 0}};
}

// The project path here is wrong on purpose: a save has to replace it with the path of the
// configuration. Both configJson and errorPatterns are strings that hold JSON, not nested values,
// so callers pass the source's settings as text.
Json source_json(std::string const& id, std::string const& type, std::string const& cfg) {
    return {{"id", id},          {"projectPath", "ignored"}, {"environment", "prod"}, {"sourceType", type},
            {"label", id},       {"configJson", cfg},        {"envUrl", ""},          {"enabled", true},
            {"errorPatterns", "[]"}, {"createdAt", 0},        {"updatedAt", 0}};
}

// The folder is declared before the project path because the path's initializer uses it. A harness
// is a local of the test body, so it is gone before the fixture removes the folder.
struct MonitorCommandsTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path project = dir / "project";
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }

    void SetUp() override {
        std::filesystem::create_directories(project / "logs");
        // Three of the five lines count as events: the two ERROR lines and the panic. The INFO
        // line and the indented line after the first error add none. The stream is a temporary, so
        // the text is flushed and closed before the application can read it.
        std::ofstream(project / "logs/app.log") << "INFO start\nERROR job 17 failed\n\tat worker\nERROR job 42 failed\n"
                                                   "panic: disk gone\n";
    }
};

TEST_F(MonitorCommandsTest, SaveScanQueryAndDelete) {
    Harness h(options());
    std::string const p = project.string();
    // The command prints one ERROR line at each run, so it adds one event to every scan, while a
    // file adds only what was not read before.
    auto with_secret = source_json("cmd", "command", R"({"program":"/bin/sh","args":["-c","echo ERROR via {since}"]})");
    with_secret["secretPlain"] = "s3cret-token";
    Json req = {{"config", config_json(p)},
                {"sources", Json::array({source_json("files", "file", R"({"globs":["logs/*.log"]})"), with_secret,
                                         source_json("odd", "Render", "{}")})}};
    // The third source's type is refused before anything is written.
    EXPECT_EQ(h.call("monitor_save_config", {{"req", req}})["err"],
              "sourceType: must be one of file|render|command, got \"Render\"");
    // The first two sources were valid, yet nothing is listed: one bad source refuses the whole
    // request, configuration included.
    EXPECT_EQ(h.call("monitor_list_configs")["ok"], Json::array());
    // Index 2 is the source with the misspelt type. The rest of the request is unchanged, so its
    // success shows that the type alone was refused.
    req["sources"].erase(2);
    auto saved = h.call("monitor_save_config", {{"req", req}})["ok"];
    // The second save inside the message runs only if the assertion fails, so a passing test saves
    // once.
    ASSERT_TRUE(saved.is_object()) << h.call("monitor_save_config", {{"req", req}}).dump();
    EXPECT_EQ(saved["sources"].size(), 2u);
    for (auto const& s : saved["sources"]) {
        EXPECT_EQ(s["projectPath"], p);
        // Comparing with the result of the id test covers both sources in one loop: true for
        // "cmd", which was given a secret, and false for "files".
        EXPECT_EQ(s["hasSecret"], s["id"] == "cmd");
        EXPECT_EQ(s["secretRef"], s["id"] == "cmd" ? "monitor-source-cmd" : "");
    }
    // The secret is sealed outside the database.
    std::string const secrets = read_text(dir / "data/monitor-secrets.json");
    EXPECT_NE(secrets.find("monitor-source-cmd"), std::string::npos);
    EXPECT_EQ(secrets.find("s3cret-token"), std::string::npos);
    // Saving also creates the daily job. Its name takes the last part of the project path, its
    // time comes from scheduleTime, and the model " opus " is stored trimmed. The outer quotes in
    // the expected text come from how the helper renders a text value.
    EXPECT_EQ(scalar(dir / "data/ravelthorn.db",
                     "SELECT name || '|' || job_type || '|' || time_of_day || '|' || model FROM scheduled_jobs "
                     "WHERE id = 'monitor::" + p + "'"),
              "'Monitor: project|monitor|03:00|opus'");

    auto run = h.call("monitor_run_scan", {{"projectPath", p}, {"trigger", "manual"}})["ok"];
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(run["status"], "ok");
    EXPECT_EQ(run["sourcesTotal"], 2);
    // Three events from the log and one from the command make 4. They give only 3 findings,
    // because the two job lines, which differ just in their number, fall together.
    EXPECT_EQ(run["eventsScanned"], 4);
    EXPECT_EQ(run["findingsNew"], 3);
    // The report is JSON text inside the reply, so it has to be parsed a second time before its
    // sources can be read.
    auto report = parse_json(run["report"].get<std::string>());
    ASSERT_TRUE(report);
    ASSERT_EQ((*report)["sources"].size(), 2u);
    for (auto const& r : (*report)["sources"]) EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(h.events("monitor-scan-progress").size(), 2u);

    EXPECT_EQ(h.call("monitor_count_open", {{"projectPath", p}})["ok"], 3);
    // An array fills the filter by position, and null leaves a condition open. All four places
    // must be present, even the open ones, as the refusal of three shows.
    auto findings = h.call("monitor_list_findings", {{"filter", Json::array({p, "new", nullptr, nullptr})}})["ok"];
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(h.call("monitor_list_findings", {{"filter", Json::array({p, "new", nullptr})}})["err"],
              "invalid args `filter` for command `monitor_list_findings`: invalid length 3, expected struct "
              "MonitorFindingFilter with 4 elements");
    std::string const id = findings[0]["id"];
    EXPECT_EQ(h.call("monitor_update_finding_status", {{"id", id}, {"status", "regressed"}})["err"],
              "Database error: Finding status 'regressed' is system-only (set by the upsert regression rule)");
    auto resolved = h.call("monitor_update_finding_status", {{"id", id}, {"status", "resolved"}, {"diagnosis", "x"}});
    EXPECT_EQ(resolved["ok"]["status"], "resolved");
    // Without a project the count covers all projects. Only this one has findings, so resolving
    // one of 3 leaves 2; the refused "regressed" changed nothing.
    EXPECT_EQ(h.call("monitor_count_open", Json::object())["ok"], 2);

    // A second scan reads nothing new from the file; the command runs again.
    // New findings are told apart by the scan's second, so the first scan's
    // findings are moved into an earlier one.
    exec(dir / "data/ravelthorn.db", "UPDATE monitor_findings SET created_at = created_at - 10");
    auto second = h.call("monitor_run_scan", {{"projectPath", p}, {"trigger", "manual"}})["ok"];
    // The log adds 0 events and the command 1. Its line belongs to a finding that already exists,
    // so no new finding is counted.
    EXPECT_EQ(second["eventsScanned"], 1) << second.dump();
    EXPECT_EQ(second["findingsNew"], 0);
    // Runs are listed newest first, so a limit of 1 gives the second scan. A limit of 0 gives an
    // empty list.
    EXPECT_EQ(h.call("monitor_list_runs", {{"projectPath", p}, {"limit", 1}})["ok"][0]["id"], second["id"]);
    EXPECT_EQ(h.call("monitor_list_runs", {{"limit", 0}})["ok"], Json::array());

    EXPECT_EQ(h.call("monitor_run_scan", {{"projectPath", "/tmp/x"}, {"trigger", "manual"}})["err"],
              "project \"/tmp/x\" is not monitored");

    EXPECT_TRUE(h.call("monitor_delete_config", {{"projectPath", p}})["ok"].is_null());
    EXPECT_EQ(h.call("monitor_list_configs")["ok"], Json::array());
    // Deleting the configuration drops the sealed secret too, but the file stays behind as an
    // empty object.
    EXPECT_EQ(read_text(dir / "data/monitor-secrets.json"), "{}");
    EXPECT_EQ(scalar(dir / "data/ravelthorn.db", "SELECT COUNT(*) FROM scheduled_jobs"), "0");
    h.close_and_wait();
}

// A log rotated by a rename is read from its start at the next scan, even
// when the new file is longer than the position kept for the old one.
TEST_F(MonitorCommandsTest, ALogRotatedByRenameIsReadFromItsStart) {
    Harness h(options());
    std::string const p = project.string();
    Json req = {{"config", config_json(p)},
                {"sources", Json::array({source_json("files", "file", R"({"globs":["logs/*.log"]})")})}};
    ASSERT_TRUE(h.call("monitor_save_config", {{"req", req}})["ok"].is_object());
    auto first = h.call("monitor_run_scan", {{"projectPath", p}, {"trigger", "manual"}})["ok"];
    EXPECT_EQ(first["eventsScanned"], 3) << first.dump();

    // The size is taken before the rename because the new file is padded from it.
    auto const old_size = std::filesystem::file_size(project / "logs/app.log");
    std::filesystem::rename(project / "logs/app.log", project / "logs/app.log.1");
    // The old log has 79 bytes and the new one 20 + 79 + 1 = 100. Reading on from byte 79 would
    // land among the dots and miss the ERROR line, and a check for a shrunken file would not
    // notice the change.
    std::ofstream(project / "logs/app.log") << "ERROR queue stalled\n" << std::string(old_size, '.') << "\n";
    auto second = h.call("monitor_run_scan", {{"projectPath", p}, {"trigger", "manual"}})["ok"];
    // The renamed log ends in ".1" and no longer matches the glob. Were it read again, its three
    // events would be counted as well.
    EXPECT_EQ(second["eventsScanned"], 1) << second.dump();
    auto findings = h.call("monitor_list_findings", {{"filter", Json::array({p, nullptr, nullptr, nullptr})}})["ok"];
    std::vector<std::string> titles;
    for (auto const& f : findings) titles.push_back(f["title"]);
    EXPECT_NE(std::ranges::find(titles, "ERROR queue stalled"), titles.end()) << findings.dump();
    h.close_and_wait();
}

TEST_F(MonitorCommandsTest, TelemetrySpanWindow) {
    Harness h(options());
    // Only a start later than the end is refused; the last query of this test uses equal ends and
    // is answered.
    EXPECT_EQ(h.call("monitor_list_telemetry_spans", {{"since", 100}, {"until", 99}})["err"],
              "since must not be after until");
    exec(dir / "data/ravelthorn.db",
         "INSERT INTO monitor_telemetry_spans (trace_id, span_id, project_path, service_name, operation_name, "
         "started_at, finished_at, created_at) VALUES ('t', 'a', '/p', 'api', 'GET', 100, 100, 1), "
         "('t', 'b', '/q', 'api', 'GET', 101, 101, 1)");
    auto spans = h.call("monitor_list_telemetry_spans", {{"since", 100}, {"until", 101}, {"limit", 50000}})["ok"];
    ASSERT_EQ(spans.size(), 2u);
    // Both ends of the window are included, so the spans at 100 and 101 are found, and the later
    // one comes first.
    EXPECT_EQ(spans[0]["spanId"], "b");
    EXPECT_EQ(keys_of(spans[0]).size(), 15u);
    EXPECT_EQ(h.call("monitor_list_telemetry_spans", {{"projectPath", "/p"}, {"since", 100}, {"until", 100}})["ok"].size(),
              1u);
    h.close_and_wait();
}

TEST_F(MonitorCommandsTest, RenderSourcesHealthProbesAndSetupChecks) {
    FakeHttpService render;
    render.answer("/v1/logs", 200, R"({"logs":[{"message":"ERROR payment failed","level":"error"}],"hasMore":false})");
    render.answer("/v1/services", 200, R"([{"service":{"id":"srv-1","name":"web"}}])");
    render.answer("/up", 200, "fine");
    render.answer("/down", 503, "no");
    std::filesystem::create_directories(dir / "data");
    // The endpoint setting sends the Render calls to the local fake service. It is written before
    // the harness starts, so the application finds it from the beginning.
    write_text(dir / "data/settings.json", dump_json(Json{{"providerEndpoints", {{"render", render.base()}}}}));
    Harness h(options());
    std::string const p = project.string();

    auto up = source_json("web", "render", R"({"ownerId":"own","serviceIds":["srv-1"]})");
    up["secretPlain"] = "rnd_key";
    up["envUrl"] = render.base() + "/up";
    // This source differs from the other in two ways: it has no key, which fails its scan, and its
    // probe address answers 503, which fails its health check.
    auto down = source_json("nokey", "render", "{}");
    down["envUrl"] = render.base() + "/down";
    ASSERT_TRUE(h.call("monitor_save_config",
                       {{"req", {{"config", config_json(p)}, {"sources", Json::array({up, down})}}}})["ok"]
                    .is_object());
    // The save wrote the development bootstrap.
    EXPECT_TRUE(std::filesystem::exists(project / ".ravelthorn/telemetry.env"));

    auto run = h.call("monitor_run_scan", {{"projectPath", p}, {"trigger", "daily"}})["ok"];
    // One failed source does not stop the other: the run is partial and the finding from the
    // working source is still kept.
    EXPECT_EQ(run["status"], "partial");
    EXPECT_EQ(run["error"], "1/2 source(s) failed");
    EXPECT_EQ(run["findingsNew"], 1);
    auto report = *parse_json(run["report"].get<std::string>());
    // The flag collects over all entries, so the test does not depend on the order of the sources
    // in the report.
    bool saw_auth = false;
    for (auto const& r : report["sources"])
        saw_auth |= r["message"] == "auth: no API key stored for this source";
    EXPECT_TRUE(saw_auth) << report.dump();
    bool bearer_seen = false;
    for (auto const& r : render.requests())
        bearer_seen |= r.path == "/v1/logs" && r.header("authorization") == "Bearer rnd_key";
    // The secret given at the save must come back out of the sealed store unchanged, since the
    // service sees it as the bearer token.
    EXPECT_TRUE(bearer_seen);

    auto health = h.call("monitor_run_health_checks", {{"projectPath", p}})["ok"];
    ASSERT_EQ(health.size(), 2u);
    // A probe looks at the address alone. "nokey" fails because of the 503 and not because it has
    // no key.
    for (auto const& e : health) EXPECT_EQ(e["ok"], e["sourceId"] == "web") << e.dump();
    EXPECT_EQ(scalar(dir / "data/ravelthorn.db",
                     "SELECT group_concat(message, ',') FROM monitor_source_health WHERE run_id = 'healthcheck'"),
              "',HTTP 503'");

    auto stats = h.call("monitor_get_stats", {{"projectPath", p}})["ok"];
    EXPECT_EQ(stats["open"], 1);
    // One of the two sources was scanned with success, and 1 / 2 = 0.5.
    EXPECT_DOUBLE_EQ(stats["scanHealth"].get<double>(), 0.5);

    EXPECT_EQ(h.call("monitor_test_render_key", {{"apiKey", "rnd_key"}})["ok"][0]["id"], "srv-1");
    EXPECT_FALSE(h.call("monitor_git_check", {{"projectPath", p}})["ok"]["isRepo"]);
    EXPECT_EQ(h.call("monitor_git_check", {{"projectPath", p + "/logs/app.log"}})["err"],
              "projectPath: \"" + p + "/logs/app.log\" is not a directory");
    auto found = h.call("monitor_autodiscover", {{"projectPath", p}, {"renderApiKey", " rnd_key "}})["ok"];
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found["sources"][0]["label"], "Log files: logs/*.log");
    EXPECT_TRUE(found["gitRepoUrl"].is_null());
    auto setup = h.call("monitor_telemetry_setup", {{"projectPath", p}, {"environment", "staging"}})["ok"];
    EXPECT_EQ(setup["environment"], "staging");
    EXPECT_EQ(setup["enabled"], true);
    // The names are matched exactly: "production" is refused although "prod" is accepted.
    EXPECT_EQ(h.call("monitor_telemetry_setup", {{"projectPath", p}, {"environment", "production"}})["err"],
              "environment must be dev, staging or prod");
    h.close_and_wait();
}

}  // namespace
}  // namespace ravel::test
