#include <gtest/gtest.h>

#include "browser_proof/record_readers.h"
#include "browser_proof/store_layout.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::browser_proof {
namespace {

using test::TempDir;
using test::write_text;

Json minimal_run() {
    return {{"id", "r1"},           {"runType", "smoke"},        {"environmentId", "e1"},
            {"status", "passed"},   {"personaSet", {"user"}},    {"journeyFilter", Json::array()},
            {"stepTimeline", Json::array()}, {"consoleErrorCount", 0}, {"failedNetworkCount", 0},
            {"passedCount", 1},     {"failedCount", 0},          {"blockedCount", 0},
            {"journeyResults", Json::array()}, {"newFindingIds", Json::array()},
            {"updatedFindingIds", Json::array()}, {"resolvedFindingIds", Json::array()}};
}

Json minimal_finding() {
    return {{"id", "f1"},          {"title", "Broken"},       {"severity", "high"},
            {"status", "new"},     {"environmentId", "e1"},   {"journeyId", "j1"},
            {"firstDetected", "a"}, {"lastSeen", "b"},         {"lastRunId", "r1"},
            {"summary", "s"},      {"reproSteps", Json::array()}, {"expectedResult", "x"},
            {"actualResult", "y"}, {"evidenceBundlePath", "e"}, {"evidenceHistory", Json::array()},
            {"linkedSourceFiles", Json::array()}, {"linkedApis", Json::array()}, {"createdAt", "c"},
            {"updatedAt", "u"}};
}

struct StoreRecords : ::testing::Test {
    TempDir dir;
    std::string project = dir.path().string();
    void put_run(std::string const& name, Json const& run) { write_text(runs_dir(project) / name, dump_json(run)); }
};

TEST_F(StoreRecords, RunIsAnsweredInTableOrderWithoutNullsOrUnknownKeys) {
    Json run = minimal_run();
    run["startedAt"] = nullptr;
    run["buildMetadata"] = {{"b", "2"}, {"a", "1"}};
    run["gatewayStatus"] = {{"checkedAt", "t"}, {"status", "healthy"}};
    run["playwright"] = {{"browser", {{"webkit", nullptr}}}, {"specRefs", Json::array()}};
    run["stepTimeline"] = Json::array({{{"kind", "fail"}, {"label", "l"}, {"at", "t"}, {"category", nullptr}}});
    run["extra"] = {{"deep", {1}}};
    put_run("r1.json", run);
    auto read = read_bp_run(project, "r1");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(dump_json(*read),
              R"({"id":"r1","runType":"smoke","environmentId":"e1","status":"passed","personaSet":["user"],)"
              R"("journeyFilter":[],"buildMetadata":{"a":"1","b":"2"},"stepTimeline":[{"at":"t","label":"l","kind":"fail"}],)"
              R"("consoleErrorCount":0,"failedNetworkCount":0,"passedCount":1,"failedCount":0,"blockedCount":0,)"
              R"("journeyResults":[],"newFindingIds":[],"updatedFindingIds":[],"resolvedFindingIds":[],)"
              R"("gatewayStatus":{"status":"healthy","checkedAt":"t"},"playwright":{"browser":"webkit","specRefs":[]}})");
}

TEST_F(StoreRecords, RunFailures) {
    Json running = minimal_run();
    running["status"] = "running";
    put_run("running.json", running);
    Json no_id = minimal_run();
    no_id.erase("id");
    no_id.erase("status");
    put_run("noid.json", no_id);
    struct Case {
        char const* id;
        std::string expected_start;
    } const cases[] = {
        {"missing", "Failed to read run missing: No such file or directory (os error 2)"},
        {"running", "Failed to parse run running: unknown variant `running`, expected one of `queued`, `preparing`, "
                    "`checking-gateway`, `starting-environment`, `logging-in`, `running-journey`, "
                    "`capturing-evidence`, `passed`, `failed`, `blocked`, `cancelled`, `timed-out` at line 1 column"},
        {"noid", "Failed to parse run noid: missing field `id` at line 1 column"},
        {"../runs/running", "Invalid Browser Proof identifier '../runs/running'"},
    };
    for (auto const& c : cases) {
        auto read = read_bp_run(project, c.id);
        ASSERT_FALSE(read) << c.id;
        EXPECT_TRUE(read.error().starts_with(c.expected_start)) << read.error();
        EXPECT_FALSE(read_run_record(project, c.id).has_value()) << c.id;
    }
}

// An identifier holding a NUL must not reach the file system cut short: here
// "r1.json" followed by a NUL would otherwise open runs/r1.json.
TEST_F(StoreRecords, IdentifierWithNulIsRefused) {
    put_run("r1.json", minimal_run());
    std::string const cut("r1.json\0.json", 13);
    EXPECT_TRUE(read_bp_run(project, std::string("r1\0x", 4)).error().starts_with("Invalid Browser Proof identifier"));
    EXPECT_FALSE(read_bp_finding(project, cut).has_value());
}

TEST_F(StoreRecords, Findings) {
    Json f = minimal_finding();
    f["persona"] = nullptr;
    f["evidenceRefs"] = Json::array();
    f["waiver"] = {{"scope", "all"}, {"note", "n"}};
    write_text(findings_dir(project) / "f1.json", dump_json(f));
    auto read = read_bp_finding(project, "f1");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->contains("persona"));
    EXPECT_FALSE(read->contains("evidenceRefs"));
    EXPECT_EQ((*read)["linkedApis"], Json::array());
    EXPECT_EQ(dump_json((*read)["waiver"]), R"({"note":"n","scope":"all"})");

    Json bad = minimal_finding();
    bad["commitLink"] = {{"hash", "h"}, {"shortHash", "h"}, {"branch", "b"}, {"subject", "s"},
                         {"author", "a"}, {"timestamp", "t"}, {"filesChanged", Json::array()}};
    write_text(findings_dir(project) / "f2.json", dump_json(bad));
    EXPECT_TRUE(read_bp_finding(project, "f2").error().starts_with("Failed to parse finding f2: missing field `confidence`"));
    EXPECT_EQ(read_bp_finding(project, "f3").error(), "Failed to read finding f3: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ravel::browser_proof
