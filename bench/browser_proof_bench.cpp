// The browser-proof readers beside the plain work underneath them: the
// journey catalogue and a large evidence report beside parsing the same text
// into a generic JSON value, and the finding listing beside its bare SQL
// statement.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "browser_proof/catalogue_readers.h"
#include "browser_proof/evidence_report.h"
#include "browser_proof/store_layout.h"
#include "core/fs.h"
#include "json/json.h"
#include "storage/browser_proof_index.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace bp = browser_proof;

// Builds one journey with every field filled in and six steps. Only the id depends on i, so the
// items are nearly equal in size and the catalogue grows evenly with their number.
Json catalogue_item(int i) {
    Json item = {{"id", fmt::format("journey-{}", i)}, {"title", "Checkout with a saved card"},
                 {"productArea", "billing"}, {"route", "/checkout"}, {"persona", "customer"},
                 {"requiredEnvironments", {"staging", "prod"}}, {"riskLevel", "high"},
                 {"userGoal", "pay for the basket"}, {"preconditions", "a basket with two items"},
                 {"testData", "card 4242"}, {"expectedOutcome", "an order confirmation"},
                 {"businessAssertions", {"total matches", "receipt sent"}}, {"securityAssertions", {"no PAN in logs"}},
                 {"negativeProofRequired", true}, {"prodSafe", false}, {"locatorStrategy", "roles first"},
                 {"sourceFiles", {"src/checkout.tsx", "src/api/pay.ts"}}, {"linkedApis", {"POST /pay"}},
                 {"lastProofStatus", {{"staging", "passing"}, {"prod", "stale"}}}, {"lifecycleState", "active"},
                 {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-02T00:00:00Z"},
                 {"discoverySource", "code"}};
    Json steps = Json::array();
    for (int s = 0; s < 6; ++s)
        steps.push_back({{"index", s}, {"action", "click the next button"}, {"expected", "the next page"},
                         {"uiTargets", {"button"}}, {"selector", "#next"}});
    item["steps"] = std::move(steps);
    return item;
}

// Builds one journey result with ten steps. The number i appears in the journey id and in each
// screenshot path, for example "screenshots/3-2.png" for journey 3, step 2, so later journeys are
// a few bytes longer than journey 0.
Json evidence_journey(int i) {
    Json steps = Json::array();
    for (int s = 0; s < 10; ++s)
        steps.push_back({{"index", s}, {"description", "open the orders page and wait"}, {"status", "passed"},
                         {"screenshots", {fmt::format("screenshots/{}-{}.png", i, s)}}, {"expected", "a list"},
                         {"actual", "a list of orders"}, {"consoleLogRefs", {"console.log#12"}}});
    // The additional braces around failedRequests make it an array holding one object, rather than
    // the object itself.
    return {{"journeyId", fmt::format("journey-{}", i)}, {"status", "passed"}, {"startedAt", "t0"},
            {"finishedAt", "t1"}, {"steps", steps}, {"expectedResult", "orders shown"}, {"actualResult", "orders shown"},
            {"consoleErrorCount", 0}, {"failedNetworkCount", 1},
            {"failedRequests", {{{"url", "/api/x"}, {"method", "GET"}, {"status", 500}}}},
            {"screenshots", {"a.png"}}, {"sourceFileHints", {"src/orders.tsx"}}, {"handoffPrompt", "fix the orders"}};
}

// dir comes first because project is initialised from its path, and members are initialised in the
// order of declaration. It is also destroyed last.
struct Store {
    test::TempDir dir;
    std::string project = dir.path().string();
    std::string catalogue_text;
    std::string report_text;

    Store() {
        Json catalogue = Json::array();
        for (int i = 0; i < 1000; ++i) catalogue.push_back(catalogue_item(i));
        // The catalogue is written with indentation, whereas the report below is written
        // compactly, so the two file sizes do not compare directly.
        catalogue_text = dump_json_pretty(catalogue);
        test::write_text(bp::catalogue_path(project), catalogue_text);
        Json journeys = Json::array();
        // The run id "r1" must agree with the evidence directory used below and with the id the
        // report benchmarks ask for.
        Json report = {{"runId", "r1"}, {"schemaVersion", 1}, {"environment", "staging"},
                       {"gatewayStatus", {{"status", "healthy"}, {"checkedAt", "t"}}}, {"overallStatus", "passed"},
                       {"summaryMarkdown", "summary.md"}};
        // About 5 MB: as many journeys as fit, judged by the size of one.
        std::size_t const one = dump_json(evidence_journey(0)).size() + 1;
        // The 1 added to the size of a journey counts the comma after it, and the 1 added to the
        // quotient rounds up. If a journey took 3,000 bytes with its comma, this would give 1,666
        // + 1 = 1,667 journeys, or 5,001,000 bytes.
        for (std::size_t i = 0; i < 5'000'000 / one + 1; ++i) journeys.push_back(evidence_journey(static_cast<int>(i)));
        report["journeys"] = std::move(journeys);
        report_text = dump_json(report);
        test::write_text(bp::evidence_dir(project, "r1") / "report.json", report_text);
    }
};

// Built on the first call and then shared by the four file benchmarks until the program ends, so
// they all work on the same files.
Store& store() {
    static Store s;
    return s;
}

void BM_ReadCatalogue1000(benchmark::State& state) {
    store();  // the files are written before timing starts
    for (auto _ : state) benchmark::DoNotOptimize(bp::read_bp_catalogue(store().project));
}
BENCHMARK(BM_ReadCatalogue1000)->Unit(benchmark::kMillisecond);

// Reads the file anew in each iteration, so that the disk access is counted here as well and not
// only the parsing.
void BM_ParseCatalogueFile1000(benchmark::State& state) {
    for (auto _ : state) {
        auto text = read_file(bp::catalogue_path(store().project));
        benchmark::DoNotOptimize(parse_json(*text));
    }
}
BENCHMARK(BM_ParseCatalogueFile1000)->Unit(benchmark::kMillisecond);

void BM_ReadEvidenceReport5MB(benchmark::State& state) {
    // Reports the true size of the file beside the time. Calling store() here also has the files
    // written before the loop starts.
    state.counters["bytes"] = static_cast<double>(store().report_text.size());
    for (auto _ : state) benchmark::DoNotOptimize(bp::read_bp_evidence_report(store().project, "r1"));
}
BENCHMARK(BM_ReadEvidenceReport5MB)->Unit(benchmark::kMillisecond);

void BM_ParseEvidenceReportFile5MB(benchmark::State& state) {
    for (auto _ : state) {
        auto text = read_file(bp::evidence_dir(store().project, "r1") / "report.json");
        benchmark::DoNotOptimize(parse_json(*text));
    }
}
BENCHMARK(BM_ParseEvidenceReportFile5MB)->Unit(benchmark::kMillisecond);

// The database file lives in dir, which is declared before db, so this handle to the database is
// released before the directory object is destroyed.
struct Findings {
    test::TempDir dir;
    std::shared_ptr<Database> db;
    Findings() {
        db = *Database::open((dir / "bench.db").string());
        auto guard = db->lock();
        auto& conn = guard->conn();
        (void)conn.execute_batch("BEGIN");
        // All rows go in between one BEGIN and one COMMIT; otherwise each of the 10,000 inserts
        // would be a transaction of its own. Row 123 becomes f123 with journey-23, severity low
        // and last_seen 2026-02-12. The remainder by 28 keeps every date valid in February.
        for (int i = 0; i < 10'000; ++i) {
            // Listed in the order in which the bare SQL statement ranks them, from 0 to 4, with
            // info falling under its ELSE. Each severity gets 2,000 rows, so the sort has real
            // work to do.
            static char const* const severities[] = {"blocking", "high", "medium", "low", "info"};
            (void)conn.execute_batch(fmt::format(
                "INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, status, "
                "first_detected, last_seen, commit_hash, session_id, summary_json, updated_at) VALUES ('f{}', '/p', "
                "'journey-{}', 'staging', '{}', 'new', '2026-01-01T00:00:00Z', '2026-02-{:02}T00:00:00Z', 'abc', "
                "NULL, '{{\"title\":\"Finding {}\",\"steps\":3}}', 1)",
                i, i % 50, severities[i % 5], i % 28 + 1, i));
        }
        (void)conn.execute_batch("COMMIT");
    }
};

Findings& findings() {
    static Findings f;
    return f;
}

void BM_ListFindings10000(benchmark::State& state) {
    // Creates and fills the database before the timing starts.
    findings();
    for (auto _ : state) benchmark::DoNotOptimize(list_bp_findings(*findings().db, "/p"));
}
BENCHMARK(BM_ListFindings10000)->Unit(benchmark::kMillisecond);

// The same statement stepped through with each column read as text.
void BM_ListFindingsBareSql10000(benchmark::State& state) {
    for (auto _ : state) {
        // Locking and preparing are repeated in each iteration and are therefore timed. stmt is
        // declared after guard, so it is destroyed before the guard goes.
        auto guard = *findings().db->lock();
        auto stmt = guard->prepare(
            "SELECT id, journey_id, environment, severity, status, first_detected, last_seen, commit_hash, session_id, "
            "summary_json FROM browser_proof_findings WHERE project_path = ?1 "
            "ORDER BY CASE severity WHEN 'blocking' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
            "WHEN 'low' THEN 3 ELSE 4 END ASC, last_seen DESC");
        (void)stmt->bind(1, std::string_view("/p"));
        // Adding up the lengths gives every column read a visible result, so none of them can be
        // optimised away.
        std::size_t bytes = 0;
        // The bound of 10 must match the number of columns in the SELECT list; they are numbered
        // from 0 to 9.
        while (*stmt->step())
            for (int c = 0; c < 10; ++c) bytes += stmt->column_text(c).size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ListFindingsBareSql10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel
