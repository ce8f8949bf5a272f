/*
 * Exercises the storage of runs and of the events and snapshots that belong to them, with a new
 * database for each test. Runs go in first because an event must name an existing run. Results are
 * checked as rows, as id order or as the JSON written for them.
 */
#include "storage/voz_store.h"

#include <gtest/gtest.h>

#include "feature_tables_support.h"
#include "json/json.h"

namespace ravel::test {
namespace {

// The store is built from the database, so db must stay declared before it: members are
// initialised in that order and destroyed in reverse.
struct VozStoreTest : ::testing::Test {
    OpenedDatabase db;
    VozStore store{*db.db};

    // A failed ASSERT leaves just this helper; the calling test goes on.
    void run(std::string const& id, std::string const& project, std::int64_t created, std::string status = "running") {
        ASSERT_TRUE(store.insert_voz_run(id, "p1", "v1", project, status, "{}", created));
    }
    void event(std::string const& id, std::string const& run, std::int64_t ts) {
        ASSERT_TRUE(store.insert_voz_event({id, run, ts, "turn", "primary", "{}", std::nullopt}));
    }
};

std::vector<std::string> run_ids(std::vector<VozRunRow> const& runs) {
    std::vector<std::string> out;
    for (auto const& r : runs) out.push_back(r.id);
    return out;
}

TEST_F(VozStoreTest, RunsListNewestFirstAndStatusUpdatesKeepWhatIsNotGiven) {
    run("a", "/p", 1);
    run("b", "/p", 3, "completed");
    run("c", "/q", 2);
    EXPECT_EQ(run_ids(store.list_voz_runs("/p").value()), (std::vector<std::string>{"b", "a"}));
    // The project path is matched as exact text, so a trailing slash finds nothing.
    EXPECT_TRUE(store.list_voz_runs("/p/").value().empty());
    // This list spans projects: c from /q (created 2) comes before a (created 1), and the
    // completed b is left out.
    EXPECT_EQ(run_ids(store.list_running_voz_runs().value()), (std::vector<std::string>{"c", "a"}));

    ASSERT_TRUE(store.update_voz_run_status("a", "completed", "stopped", 10));
    // An absent outcome or completion time means "leave as stored", so "stopped" and 10 outlive
    // the change to paused.
    ASSERT_TRUE(store.update_voz_run_status("a", "paused", std::nullopt, std::nullopt));
    // Updating an unknown id succeeds without creating a run, as the last lookup shows.
    ASSERT_TRUE(store.update_voz_run_status("nobody", "paused", std::nullopt, std::nullopt));
    auto a = store.get_voz_run("a").value();
    ASSERT_TRUE(a);
    EXPECT_EQ(dump_json(json::write(*a)),
              R"({"id":"a","primarySessionId":"p1","vozSessionId":"v1","projectPath":"/p","status":"paused",)"
              R"("configJson":"{}","outcome":"stopped","createdAt":1,"completedAt":10})");
    EXPECT_FALSE(store.get_voz_run("nobody").value());
}

TEST_F(VozStoreTest, ReplacingARunClearsItsOutcomeAndTakesItsJournalWithIt) {
    run("a", "/p", 1);
    event("e1", "a", 5);
    ASSERT_TRUE(store.insert_voz_snapshot({"s1", "a", 5, "n", "{}", "[]"}));
    ASSERT_TRUE(store.update_voz_run_status("a", "completed", "done", 9));
    // Inserting an existing id replaces the run instead of failing, and nothing of the finished
    // one carries over.
    run("a", "/p", 20);
    auto a = store.get_voz_run("a").value().value();
    EXPECT_EQ(a.status, "running");
    EXPECT_FALSE(a.outcome);
    EXPECT_FALSE(a.completed_at);
    EXPECT_TRUE(store.list_voz_events("a").value().empty());
    EXPECT_FALSE(store.latest_voz_snapshot("a").value());
}

TEST_F(VozStoreTest, EventsAndSnapshotsOrderByTimeThenId) {
    run("r", "/p", 1);
    event("voz-evt-9", "r", 7);
    event("voz-evt-10", "r", 7);
    event("voz-evt-1", "r", 3);
    std::vector<std::string> order;
    auto const events = store.list_voz_events("r").value();
    for (auto const& e : events) order.push_back(e.id);
    // Ids break ties as text, not as numbers: at time 7 "voz-evt-10" precedes "voz-evt-9" because
    // '1' sorts before '9'.
    EXPECT_EQ(order, (std::vector<std::string>{"voz-evt-1", "voz-evt-10", "voz-evt-9"}));
    // Absent diff stats are written as null; the key is not dropped.
    EXPECT_EQ(dump_json(json::write(store.list_voz_events("r").value()[0])),
              R"({"id":"voz-evt-1","runId":"r","ts":3,"kind":"turn","actor":"primary","payloadJson":"{}",)"
              R"("diffStatsJson":null})");

    ASSERT_TRUE(store.insert_voz_snapshot({"a", "r", 8, "older id", "{}", "[]"}));
    ASSERT_TRUE(store.insert_voz_snapshot({"b", "r", 8, "newest", "{}", "[]"}));
    ASSERT_TRUE(store.insert_voz_snapshot({"c", "r", 4, "earlier", "{}", "[]"}));
    // Two snapshots share time 8 and the greater id, b, wins. The one inserted last has time 4, so
    // insertion order does not decide.
    EXPECT_EQ(store.latest_voz_snapshot("r").value()->narrative, "newest");

    // No such run exists, so the foreign key refuses the event.
    auto orphan = store.insert_voz_event({"x", "no-run", 1, "turn", "primary", "{}", std::nullopt});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "Database error: Insert voz_event failed: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace ravel::test
