/*
 * Checks what the Browser Proof commands answer while the feature is retired: reads still work,
 * and the tested commands for editing and running are refused with one fixed message. The fixture
 * fills a store of files inside a project and adds index rows to the database. A single test then
 * sends a table of commands to one running application and compares each answer as JSON text.
 * Several stored files are incomplete or of the wrong shape on purpose, so that the parse errors
 * are covered along with the good answers.
 */
#include <gtest/gtest.h>

#include "planted_database.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Expected in two forms: as the bare error of a refused command, and inside the `message` of the
// availability answer. Its first word is also that answer's `errorCode`.
constexpr char kRetired[] =
    "BROWSER_PROOF_RETIRED: Browser Proof editing and execution are unavailable while the feature is being rebuilt. "
    "Existing Browser Proof data remains preserved and read-only.";

// A project with a browser-proof store (definitions, a run, a finding, a
// report, a screenshot, an installer log) and index rows in the database.
struct BrowserProofCommands : ::testing::Test {
    // `project` and `store` are each built from the member above, so the order of these three
    // lines matters.
    TempDir dir;
    fs::path project = dir / "project";
    fs::path store = project / ".ravelthorn" / "browser-proof";

    // The single-item reads work on the files and the lists on the database rows, so both are
    // filled for run `r1` and finding `f1`. This is why the list can show a run whose file fails
    // to parse.
    void SetUp() override {
        write_text(store / "config.json",
                   R"({"version":1,"enabled":true,"catalogueCommitted":false,"evidenceStorage":"local",)"
                   R"("nextFindingSeq":1,"createdAt":"c","updatedAt":"u","lastDiscoveryCommit":null})");
        // An empty object where a list is expected, which gives the parse error in the table.
        write_text(store / "catalogue.json", "[]");
        write_text(store / "schedules.json", "{}");
        // The id is `orders page` while the file name has an underscore, so the read has to turn
        // the one into the other. The file has no signature, and the answer fills in an empty one.
        write_text(store / "contracts" / "orders_page.contract.json",
                   R"({"schemaVersion":1,"id":"orders page","itemId":"j","title":"t","productArea":"p","route":"/",)"
                   R"("persona":"u","userGoal":"g","preconditions":"-","testData":"-","expectedOutcome":"o","steps":[],)"
                   R"("compiledAt":"now"})");
        // Lacks `runType`. The text is 11 characters long, and the expected error points at column
        // 11, the closing brace.
        write_text(store / "runs" / "r1.json", "{\"id\":\"r1\"}");
        write_text(store / "findings" / "f1.json", "[]");
        write_text(store / "evidence" / "r1" / "report.json",
                   R"({"runId":"r1","schemaVersion":1,"environment":"e","gatewayStatus":{"status":"unknown","checkedAt":"t"},)"
                   R"("overallStatus":"passed","summaryMarkdown":"s","journeys":[]})");
        // The content need not be an image: "abc" is encoded as `YWJj`, and the `image/png` type
        // is expected in front of it. The table asks for `shots/a.png` and still expects this file
        // from `screenshots`.
        write_text(store / "evidence" / "r1" / "screenshots" / "a.png", "abc");
        write_text(store / "runtime" / "install-logs" / "install-1.log", "installed\n");
        fs::create_directories(dir / "data");
        // The two summaries differ on purpose. The run's is valid JSON and appears in the list as
        // an object; the finding's is `oops`, which cannot be parsed and becomes null without
        // failing the list. The rows carry the project's path, which the list commands are called
        // with.
        plant(dir / "data" / "ravelthorn.db",
              "INSERT INTO browser_proof_runs (id, project_path, environment, run_type, status, started_at, "
              "summary_json, updated_at) VALUES ('r1', '" + project.string() + "', 'e', 'smoke', 'passed', 't', "
              "'{\"n\":1}', 1);"
              "INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, status, "
              "first_detected, last_seen, summary_json, updated_at) VALUES ('f1', '" + project.string() +
              "', 'j', 'e', 'low', 'new', 'a', 'b', 'oops', 1);");
    }
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// Every command of the feature answers through the harness with what the
// store holds; none writes into the store.
TEST_F(BrowserProofCommands, EveryCommandAnswersFromTheStore) {
    Harness h(options());
    Json const p = {{"projectPath", project.string()}};
    // Works on a copy of `p`, so one case's extra arguments do not reach the next.
    auto with = [&](Json extra) {
        Json a = p;
        a.update(extra);
        return a;
    };
    // A run without a report answers null instead of an error. The path `../r1/report.json` would
    // lead back into the same evidence directory and is refused all the same, so stepping out is
    // what counts, not where the path ends.
    struct Case {
        char const* cmd;
        // Bad arguments and the retired message can meet. `files` given as a string is reported as
        // an argument error, so that check comes before the refusal, whereas `browser` as a number
        // still gets the retired message. The run id with a null byte is built with its length, 8,
        // because the literal would otherwise stop at `r1.json`.
        Json args;
        std::string answer;  ///< the whole answer line's "ok" or "err", as JSON text
    } const cases[] = {
        {"read_browser_proof_config", p,
         R"({"version":1,"enabled":true,"catalogueCommitted":false,"evidenceStorage":"local","nextFindingSeq":1,"createdAt":"c","updatedAt":"u"})"},
        {"read_bp_catalogue", p, "[]"},
        {"read_bp_environments", p, "[]"},
        {"read_bp_schedules", p, R"("Failed to parse schedules.json: invalid type: map, expected a sequence at line 1 column 2")"},
        {"bp_read_journey_contract", with({{"contractId", "orders page"}}),
         R"({"schemaVersion":1,"id":"orders page","itemId":"j","title":"t","productArea":"p","route":"/","persona":"u","userGoal":"g","preconditions":"-","testData":"-","expectedOutcome":"o","steps":[],"signature":"","compiledAt":"now"})"},
        {"read_bp_run", with({{"runId", "r1"}}), R"("Failed to parse run r1: missing field `runType` at line 1 column 11")"},
        {"list_bp_runs", p,
         R"([{"id":"r1","environment":"e","runType":"smoke","status":"passed","startedAt":"t","finishedAt":null,"commitHash":null,"summary":{"n":1}}])"},
        {"read_bp_finding", with({{"id", "f1"}}),
         R"("Failed to parse finding f1: invalid length 0, expected struct Finding with 32 elements at line 1 column 2")"},
        {"list_bp_findings", p,
         R"([{"id":"f1","journeyId":"j","environment":"e","severity":"low","status":"new","firstDetected":"a","lastSeen":"b","commitHash":null,"sessionId":null,"summary":null}])"},
        {"read_bp_evidence_report", with({{"runId", "r1"}}),
         R"({"runId":"r1","schemaVersion":1,"environment":"e","gatewayStatus":{"status":"unknown","checkedAt":"t"},"overallStatus":"passed","summaryMarkdown":"s","journeys":[]})"},
        {"read_bp_evidence_report", with({{"runId", "r2"}}), "null"},
        {"bp_read_evidence_image", with({{"runId", "r1"}, {"relPath", "shots/a.png"}}), R"("data:image/png;base64,YWJj")"},
        {"read_bp_evidence_artifact", with({{"runId", "r1"}, {"relPath", "../r1/report.json"}}),
         R"("Refusing to read '../r1/report.json': path escapes the evidence directory")"},
        {"bp_find_latest_report_run_id", p, R"("r1")"},
        {"bp_read_playwright_install_log", with({{"logId", "install-1.log"}}), R"("installed\n")"},
        {"bp_cancel_playwright_proof", {{"runId", "r1"}}, "false"},
        {"get_browser_proof_availability", Json::object(),
         std::string(R"({"status":"retired","readOnly":true,"dataPreserved":true,"errorCode":"BROWSER_PROOF_RETIRED","message":")") +
             kRetired + "\"}"},
        {"bp_plan_playwright_install", with({{"mode", nullptr}, {"browser", 42}}), Json(kRetired).dump()},
        {"bp_compute_source_mtimes", with({{"files", Json::array()}}), Json(kRetired).dump()},
        {"bp_bulk_dismiss_findings", with({{"findingIds", Json::array()}, {"reason", ""}}), Json(kRetired).dump()},
        {"bp_compute_source_mtimes", with({{"files", "a"}}),
         R"("invalid args `files` for command `\"bp_compute_source_mtimes\"`: invalid type: string \"a\", expected a sequence")"},
        {"read_bp_run", p, R"("invalid args `runId` for command `read_bp_run`: command read_bp_run missing required key runId")"},
        {"read_bp_run", with({{"runId", std::string("r1.json\0", 8)}}),
         R"("Invalid Browser Proof identifier 'r1.json\u0000': it must be one plain file name")"},
    };
    // All cases share one application, so an earlier command must not alter what a later one
    // reads.
    for (auto const& c : cases) {
        Json line = h.call(c.cmd, c.args);
        // Takes whichever member the line has, so results and errors fit in one table. An error is
        // a JSON string, which is why the expected texts carry their own quotes.
        Json const& answer = line.contains("ok") ? line["ok"] : line["err"];
        EXPECT_EQ(answer.dump(), c.answer) << c.cmd << " " << c.args.dump();
    }
    // Asking for the report of the unknown run `r2` must not leave a directory for it behind.
    EXPECT_FALSE(fs::exists(store / "evidence" / "r2"));
}

}  // namespace
}  // namespace ravel::test
