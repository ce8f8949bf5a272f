/*
 * Checks how one evidence report is made from what a run left on disk. A report.json is read by
 * the strict schema first and by a lenient reading if that fails; without a report.json the answer
 * is rebuilt from the batch files in journeys/ and the run record. The fixture writes these
 * inputs, so each test picks its path by which files it creates. The last test converts a batch
 * journey directly, with no report around it.
 */
#include <gtest/gtest.h>

#include "browser_proof/evidence_batches.h"
#include "browser_proof/evidence_report.h"
#include "browser_proof/schemas.h"
#include "browser_proof/store_layout.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::browser_proof {
namespace {

using test::TempDir;
using test::write_text;

struct EvidenceStore : ::testing::Test {
    TempDir dir;
    std::string project = dir.path().string();
    fs::path evidence = evidence_dir(project, "r1");

    // Writes the report and reads it back through the public reader. A failed read is recorded
    // with EXPECT, because ASSERT cannot be used in a function that returns a value, and the
    // caller then goes on with a null.
    Json report(std::string const& text) {
        write_text(evidence / "report.json", text);
        auto r = read_bp_evidence_report(project, "r1");
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }
    // Stores a filled-in run under the id the tests read. Keys in extra replace the defaults
    // whole: a journeyResults list passed here takes the place of the empty one and is not merged
    // with it.
    void run_record(Json const& extra) {
        Json run = {{"id", "r1"},          {"runType", "full"},          {"environmentId", "staging"},
                    {"status", "timed-out"}, {"personaSet", Json::array()}, {"journeyFilter", Json::array()},
                    {"stepTimeline", Json::array()}, {"consoleErrorCount", 0}, {"failedNetworkCount", 0},
                    {"passedCount", 0},    {"failedCount", 0},           {"blockedCount", 0},
                    {"journeyResults", Json::array()}, {"newFindingIds", Json::array()},
                    {"updatedFindingIds", Json::array()}, {"resolvedFindingIds", Json::array()},
                    {"commitTested", "abc"}};
        run.update(extra);
        write_text(runs_dir(project) / "r1.json", dump_json(run));
    }
};

// The strict reading leaves out the unknown "totals", the null "runtime" and the empty findings
// list, but keeps the empty journeys. It does not reconcile values either: "passed" stands beside
// a count of 9 failed.
TEST_F(EvidenceStore, StrictReportIsAnsweredAsStored) {
    std::string const text =
        R"({"runId":"r1","schemaVersion":3,"environment":"e","gatewayStatus":{"status":"healthy","checkedAt":"t"},)"
        R"("overallStatus":"passed","summaryMarkdown":"s.md","journeys":[],"findings":[],"counts":{"failed":9},)"
        R"("totals":{"x":1},"runtime":null})";
    EXPECT_EQ(dump_json(report(text)),
              R"({"runId":"r1","schemaVersion":3,"environment":"e","gatewayStatus":{"status":"healthy","checkedAt":"t"},)"
              R"("overallStatus":"passed","summaryMarkdown":"s.md","journeys":[],"counts":{"failed":9}})");
}

// The document lacks fields the strict schema needs and uses other names and shapes for some. No
// run record is written, so what is missing comes from the document itself or from fixed defaults.
TEST_F(EvidenceStore, LenientReadingOfAnOlderShape) {
    Json doc = {
        {"environment", {{"displayName", "Staging"}}},
        {"totals", {{"failed", 0}, {"blocked", 2}}},
        {"gatewayStatus", {{"status", "down"}, {"note", "gone"}}},
        {"generatedAt", "2026-01-01T00:00:00Z"},
        {"journeys",
         {{{"id", "only-id"}},
          {{"journeyId", "j2"},
           {"status", "failed"},
           {"actualResult", "own"},
           {"failedRequests", {{{"url", "/a"}, {"method", "GET"}, {"status", "404"}}}},
           {"steps",
            {{{"action", "open"}, {"actual", "  it\nworked "}, {"screenshot", "a.png"}, {"screenshots", {"a.png"}}},
             {{"detail", "Page CRASHED"}, {"index", -1}},
             {{"expected", "done"}, {"index", 7}}}}},
          {{"title", "no id"}}}},
        {"findings",
         {{{"title", "Broken"}, {"journey", "a / b, c"}, {"severity", "critical"},
           {"evidence", {"x.png", "log.txt", "Y.PNG"}}},
          {{"title", "  "}},
          {{"title", "Plain"}}}},
    };
    Json r = report(dump_json(doc));
    EXPECT_EQ(r["environment"], "Staging");
    // The run type has no default of its own, so without a run record the key is left out.
    EXPECT_FALSE(r.contains("runType"));
    EXPECT_EQ(r["overallStatus"], "blocked");  // the tally's blocked count decides
    EXPECT_EQ(r["summaryMarkdown"], "summary.md");
    // The status "down" is not one the report knows and becomes "unknown", the time is taken from
    // generatedAt, and the note becomes the detail.
    EXPECT_EQ(dump_json(r["gatewayStatus"]), R"({"status":"unknown","checkedAt":"2026-01-01T00:00:00Z","detail":"gone"})");
    EXPECT_EQ(dump_json(r["counts"]), R"({"failed":0,"blocked":2})");
    // The third journey has neither id nor journeyId and is dropped.
    ASSERT_EQ(r["journeys"].size(), 2u);
    // A journey with just an id shows the defaults; a missing status counts as blocked, not as
    // passed.
    EXPECT_EQ(dump_json(r["journeys"][0]),
              R"({"journeyId":"only-id","status":"blocked","startedAt":"","finishedAt":"","steps":[],)"
              R"("expectedResult":"See the active journey definition in the Catalogue.","actualResult":"Journey blocked.",)"
              R"("consoleErrorCount":0,"failedNetworkCount":0,"failedRequests":[],"screenshots":[],)"
              R"("sourceFileHints":[],"handoffPrompt":""})");
    Json const& j2 = r["journeys"][1];
    // The journey's own "own" gives way to the text of its first step, as the later steps have no
    // actual. Outer spaces are trimmed and the line break becomes a space.
    EXPECT_EQ(j2["actualResult"], "it worked");  // the last step's actual text wins
    EXPECT_EQ(j2["expectedResult"], "done");
    EXPECT_EQ(j2["failedRequests"], Json::array());  // a status given as text empties the list
    // The step names a.png twice, as its screenshot and in its list, and it is kept once.
    EXPECT_EQ(j2["screenshots"], Json::array({"a.png"}));
    Json const& steps = j2["steps"];
    // Without an index the step gets its position counted from 1. It has no status and shows no
    // sign of failure, so it passes even though its journey failed.
    EXPECT_EQ(dump_json(steps[0]),
              R"({"index":1,"description":"open","status":"passed","screenshot":"a.png","screenshots":["a.png"],"actual":"it worked"})");
    // With neither an action nor a description, the step is named by its position.
    EXPECT_EQ(steps[1]["description"], "Step 2");
    // The negative index is not accepted and the position takes its place, while the 7 of the next
    // step is kept.
    EXPECT_EQ(steps[1]["index"], 2);
    EXPECT_EQ(steps[1]["status"], "failed");  // "crash" in its detail
    EXPECT_EQ(steps[2]["index"], 7);
    EXPECT_EQ(steps[2]["status"], "failed");  // the last step of a failed journey
    // The finding with a blank title is dropped, so two of the three remain.
    ASSERT_EQ(r["findings"].size(), 2u);
    // "critical" becomes "blocking". The journey text is split at slashes and commas into a, b and
    // c, the first of which is the finding's own journey. The image ending is matched by case
    // here, so Y.PNG is listed among the logs while x.png is not.
    EXPECT_EQ(dump_json(r["findings"][0]),
              R"({"severity":"blocking","journeyId":"a","relatedJourneyIds":["a","b","c"],"title":"Broken",)"
              R"("detail":"Browser Proof reported this issue without a detail field.","evidenceRefs":["x.png","log.txt","Y.PNG"],)"
              R"("logRefs":["log.txt","Y.PNG"]})");
    EXPECT_EQ(r["findings"][1]["journeyId"], "unknown.journey");
    EXPECT_EQ(r["findings"][1]["severity"], "high");
}

// The report has nothing but journeys, so the strict reading fails and the lenient one fills
// environment, run type and commit from the run record.
TEST_F(EvidenceStore, LenientDefaultsComeFromTheRunRecord) {
    run_record(Json::object());
    Json r = report(R"({"journeys":[{"id":"a","status":"failed"},{"id":"b","status":"blocked"}]})");
    EXPECT_EQ(r["runId"], "r1");
    EXPECT_EQ(r["environment"], "staging");
    EXPECT_EQ(r["runType"], "full");
    EXPECT_EQ(r["commit"], "abc");
    // With no tally given, the journeys decide, and failed outranks blocked. The record's own
    // "timed-out" is not used.
    EXPECT_EQ(r["overallStatus"], "failed");
    // The zero counts of the run record are not passed off as a tally of the report.
    EXPECT_FALSE(r.contains("counts"));
    EXPECT_FALSE(r.contains("notes"));
}

// When both readings fail, the error carries the strict reason first and the lenient one after it.
// The expected texts are searched for as parts, so a case may give just the piece that matters to
// it.
TEST_F(EvidenceStore, ReportsThatCannotBeRead) {
    struct Case {
        char const* text;
        char const* expected;
    } const cases[] = {
        {"{not json", "Failed to parse evidence report: "},
        {R"({"journeys":{}})",
         "Failed to parse evidence report: invalid type: map, expected a sequence at line 1 column 14; compatibility parse also failed: "
         "Evidence report compatibility parse failed: journeys must be an array"},
        {"[1]", "compatibility parse also failed: Evidence report compatibility parse failed: journeys must be an array"},
    };
    for (auto const& c : cases) {
        write_text(evidence / "report.json", c.text);
        auto r = read_bp_evidence_report(project, "r1");
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error() << " | " << c.text;
        EXPECT_NE(r.error().find("compatibility parse also failed"), std::string::npos) << r.error();
    }
    fs::remove(evidence / "report.json");
    // A report.json that exists but cannot be read is an error; it does not count as missing,
    // which would lead to a rebuild from batches.
    fs::create_directories(evidence / "report.json");
    EXPECT_EQ(read_bp_evidence_report(project, "r1").error(),
              "Failed to read evidence report: Is a directory (os error 21)");
    EXPECT_TRUE(read_bp_evidence_report(project, "a/b").error().starts_with("Invalid Browser Proof identifier 'a/b'"));
}

TEST_F(EvidenceStore, NoReportAndNoBatchesIsNull) {
    EXPECT_EQ(read_bp_evidence_report(project, "r1").value(), Json(nullptr));
    // An existing batch file that holds no journey is no evidence, so the answer stays null.
    write_text(evidence / "journeys" / "a.json", "[]");
    EXPECT_EQ(read_bp_evidence_report(project, "r1").value(), Json(nullptr));
}

// Batch journeys come first, then those known just from the run's results. For j1 the batch's
// "failed" beats the summary's "passed"; for j3, listed twice in the summary, the first entry
// counts.
TEST_F(EvidenceStore, RebuiltFromBatchesAndTheRunSummary) {
    // Written before a.json on purpose for the order check below: files are taken by name, so j1
    // from a.json precedes j2.
    write_text(evidence / "journeys" / "b.json", R"([{"id":"j2","status":"blocked"}])");
    // The empty object has no id and adds no journey.
    write_text(evidence / "journeys" / "a.json", R"([{"journeyId":"j1","status":"failed"},{}])");
    // The ending is matched by case. Were this file read, its text would fail to parse and, with
    // it, the whole report.
    write_text(evidence / "journeys" / "c.JSON", "not read");
    write_text(evidence / "journeys" / "notes.txt", "not read");
    run_record({{"startedAt", "s"},
                {"journeyResults",
                 {{{"journeyId", "j1"}, {"status", "passed"}},
                  {{"journeyId", "j3"}, {"status", "passed"}},
                  {{"journeyId", "j3"}, {"status", "failed"}},
                  {{"journeyId", "j4"}, {"status", "blocked"}}}},
                {"stepTimeline",
                 {{{"at", "t"}, {"journeyId", "j3"}, {"label", "shot"}, {"kind", "screenshot"}, {"ref", "s.png"}},
                  {{"at", "t"}, {"journeyId", "j3"}, {"label", "ok"}, {"kind", "pass"}},
                  {{"at", "t"}, {"label", "other journey"}, {"kind", "fail"}},
                  {{"at", "t"}, {"journeyId", "j3"}, {"label", "note"}, {"kind", "info"}, {"detail", "d"}}}}});
    auto r = read_bp_evidence_report(project, "r1");
    ASSERT_TRUE(r) << r.error();
    Json const& journeys = (*r)["journeys"];
    ASSERT_EQ(journeys.size(), 4u);
    EXPECT_EQ(journeys[0]["journeyId"], "j1");
    EXPECT_EQ(journeys[1]["journeyId"], "j2");
    EXPECT_EQ(journeys[2]["journeyId"], "j3");
    EXPECT_EQ(journeys[3]["journeyId"], "j4");
    // The steps come from the timeline entries that name j3; the fail entry without a journey is
    // passed over and takes no index. "pass" becomes passed, while screenshot and info become
    // skipped. An entry's own detail is kept, and the recovery text fills in where there is none.
    EXPECT_EQ(dump_json(journeys[2]["steps"]),
              R"([{"index":0,"description":"shot","status":"skipped","screenshot":"s.png","screenshots":["s.png"],)"
              R"("detail":"Recovered from the live run timeline because the detailed evidence report was not written before timeout."},)"
              R"({"index":1,"description":"ok","status":"passed","detail":"Recovered from the live run timeline because the detailed evidence report was not written before timeout."},)"
              R"({"index":2,"description":"note","status":"skipped","detail":"d"}])");
    EXPECT_EQ(journeys[2]["screenshots"], Json::array({"s.png"}));
    // A recovered journey has no start of its own and takes the run's.
    EXPECT_EQ(journeys[2]["startedAt"], "s");
    EXPECT_EQ(journeys[3]["actualResult"],
              "Run summary recorded this journey as blocked before final report generation.");
    // No timeline entry names j4, so one placeholder step stands in for its steps.
    EXPECT_EQ(dump_json(journeys[3]["steps"]),
              R"([{"index":0,"description":"Run result recorded before timeout","status":"skipped",)"
              R"("detail":"The run summary contains this journey result, but no detailed journey batch was written before timeout."}])");
    EXPECT_EQ((*r)["overallStatus"], "blocked");  // blocked wins over failed when rebuilding
    // Counted from the merged journeys, not from the record's zeros: j3 passed, j1 failed, j2 and
    // j4 blocked.
    EXPECT_EQ(dump_json((*r)["counts"]), R"({"total":4,"passed":1,"failed":1,"blocked":2})");
    EXPECT_EQ((*r)["environment"], "staging");
    EXPECT_EQ((*r)["summaryMarkdown"], "journeys/");
    EXPECT_EQ((*r)["notes"],
              Json::array({"Partial evidence recovered from journey batch files because report.json is missing."}));
    EXPECT_EQ((*r)["gatewayStatus"]["status"], "unknown");
}

TEST_F(EvidenceStore, OneBadBatchFileFailsTheReport) {
    // In a batch step, "action" is another name for "description", so giving both counts as a
    // duplicate field.
    write_text(evidence / "journeys" / "a.json", R"([{"id":"j1","steps":[{"action":"a","description":"d"}]}])");
    auto r = read_bp_evidence_report(project, "r1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse partial journey evidence '" +
                                      (evidence / "journeys" / "a.json").string() +
                                      "': duplicate field `description`"))
        << r.error();
}

// Calls the conversion on a strictly read batch. The blank texts in the steps show which values
// are passed over when the journey's results are gathered from them.
TEST(JourneyBatches, ConversionKeepsScreenshotsOnceAndTheRightResults) {
    auto batch = read_strict(R"([{
        "id": "ignored", "journeyId": "j1", "detail": "from detail", "screenshots": ["a.png", "a.png"],
        "steps": [
            {"expected": "  ", "screenshots": [" ", "b.png"], "screenshot": "a.png"},
            {"expected": "first", "actual": "one", "index": 7},
            {"expected": "second", "actual": "  ", "screenshot": "c.png", "status": "failed"}
        ]}])",
                             kJourneyBatchFile);
    ASSERT_TRUE(batch) << batch.error();
    auto j = partial_journey_to_evidence((*batch)[0]);
    ASSERT_TRUE(j.has_value());
    // journeyId goes before id when both are given.
    EXPECT_EQ((*j)["journeyId"], "j1");
    // A missing status becomes blocked; the failed last step does not change that.
    EXPECT_EQ((*j)["status"], "blocked");
    // The first step with a non-blank expectation decides: the blank one is skipped and "second"
    // is not reached.
    EXPECT_EQ((*j)["expectedResult"], "first");
    // The one step with real text wins over the journey's own detail; the blank actual after it is
    // ignored.
    EXPECT_EQ((*j)["actualResult"], "one");
    // The journey's own list is kept as given, with its repeat. The steps then add what is not yet
    // there: b.png and c.png, but neither the blank name nor a.png again.
    EXPECT_EQ((*j)["screenshots"], Json::array({"a.png", "a.png", "b.png", "c.png"}));
    Json const& steps = (*j)["steps"];
    // Within the step the blank name stays in the list, and the single screenshot is appended to
    // it. Positions count from 0 here, unlike in the lenient report.
    EXPECT_EQ(dump_json(steps[0]),
              R"({"index":0,"description":"Runner step","status":"skipped","screenshot":"a.png","screenshots":[" ","b.png","a.png"],"expected":"  "})");
    EXPECT_EQ(steps[1]["index"], 7);
    // The position in the list, not one more than the 7 before it.
    EXPECT_EQ(steps[2]["index"], 2);
    // With no id of either name there is no journey to report.
    EXPECT_FALSE(partial_journey_to_evidence(Json::object()).has_value());
}

}  // namespace
}  // namespace ravel::browser_proof
