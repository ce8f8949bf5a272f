// The triage of new findings against a scripted model: batches of ten,
// replies wrapped in prose, unusable replies and refused updates.
#include "monitoring/commands/triage.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/database.h"
#include "storage/monitor_store.h"
#include "support/temp_dir.h"

namespace ravel::monitoring {
namespace {

// Gives each test a database file of its own. The db member needs the path from dir, so it is
// declared after it, and is therefore released before it.
struct Triage : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<Database> db = Database::open((dir / "ravelthorn.db").string()).value();

    // Stores n events with distinct fingerprints, fp100 up to fp100+n-1, and returns the findings
    // made from them. The 400-character sample is longer than the 300 characters the prompt is
    // expected to carry.
    std::vector<MonitorFinding> findings(int n) {
        std::vector<NewMonitorEvent> events;
        for (int i = 0; i < n; ++i)
            events.push_back({"/p", "s", "prod", "fp" + std::to_string(100 + i), "error", "t", std::string(400, 'x'), 1, 5});
        return upsert_scan_batch(*db, events, {}).value();
    }
    // Reads the finding back from the database, since the copies held by the test do not change.
    // An unknown fingerprint gives a default finding, which then fails the caller's comparison.
    MonitorFinding reload(std::string const& fp) {
        auto const all = list_monitor_findings(*db, {}).value();
        for (auto const& f : all)
            if (f.fingerprint == fp) return f;
        return {};
    }
};

TEST_F(Triage, BatchesOfTenAndDiagnosesWrittenBack) {
    auto found = findings(23);
    std::vector<std::size_t> sizes;
    TriageFn fn = [&](std::string const& prompt) -> std::expected<std::string, std::string> {
        // Whatever follows the first newline of the prompt has to parse as a JSON array, with one
        // element for each finding of the batch.
        auto items = parse_json(prompt.substr(prompt.find('\n') + 1));
        EXPECT_TRUE(items);
        sizes.push_back(items->size());
        EXPECT_EQ((*items)[0]["sample"].get<std::string>().size(), 300u);
        Json reply = Json::array();
        // Each reply diagnoses just the first finding of its batch. The other entry has a number
        // for its summary, and the empty warnings below show that it is passed over quietly.
        reply.push_back({{"fingerprint", (*items)[0]["fingerprint"]}, {"summary", "cause"}});
        reply.push_back({{"fingerprint", "fp100"}, {"summary", 7}});
        // The prose on both sides means that the array has to be found inside the reply, as the
        // whole text is not JSON.
        return "Here you go: " + dump_json(reply) + " hope it helps";
    };
    std::vector<std::string> warnings;
    triage_findings(fn, *db, found, 9, warnings);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 3}));
    EXPECT_TRUE(warnings.empty());
    // With 23 findings the batches start at fp100, fp110 and fp120, so this one was answered in
    // the second call.
    auto triaged = reload("fp110");
    EXPECT_EQ(triaged.status, "triaged");
    EXPECT_EQ(triaged.diagnosis, "cause");
    EXPECT_EQ(triaged.updated_at, 9);
    // This finding was sent to the model but not named in a reply, so it keeps its status.
    EXPECT_EQ(reload("fp101").status, "new");
}

TEST_F(Triage, ProblemsBecomeWarnings) {
    auto found = findings(1);
    // An ignored finding may not become triaged. Setting this first makes the well-formed reply of
    // the last case fail at the update.
    ASSERT_TRUE(update_monitor_finding_status(*db, found[0].id, "ignored", {}, {}, {}, 6));
    // The second reply holds both brackets but in the wrong order, so finding each of them is not
    // enough to make an array.
    struct Case {
        std::expected<std::string, std::string> reply;
        std::string warning;
    } const cases[] = {
        {std::unexpected(std::string("Unknown provider: x")), "triage call failed: Unknown provider: x"},
        {"] no array [", "triage response contained no JSON array"},
        {"[1,]", "triage response JSON did not parse"},
        {R"([{"fingerprint":"fp100","summary":"s"}])",
         "triage update failed for fp100: Database error: Illegal finding transition 'ignored' -> 'triaged'"},
    };
    for (auto const& c : cases) {
        std::vector<std::string> warnings;
        triage_findings([&](std::string const&) { return c.reply; }, *db, found, 9, warnings);
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    EXPECT_EQ(reload("fp100").status, "ignored");
}

}  // namespace
}  // namespace ravel::monitoring
