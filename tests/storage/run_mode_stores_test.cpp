// The Loop run, observation, Vezu-Virov and browser-proof index stores.
#include <gtest/gtest.h>

#include "feature_tables_support.h"
#include "json/json.h"
#include "storage/browser_proof_index.h"
#include "storage/loop_run_store.h"
#include "storage/observation_store.h"
#include "storage/self_drive_store.h"

namespace ravel::test {
namespace {

// A run id keeps its creation time for life, and one session in a project can hold only one active
// run at a time.
TEST(LoopRunStoreTest, CreationTimeIsFixedAndOneActiveRunPerSession) {
    OpenedDatabase db;
    LoopRunStore store(*db.db);
    ASSERT_TRUE(store.upsert_loop_run({"l1", "/p", "s1", "running", "{\"v\":1}", 5, 5}));
    ASSERT_TRUE(store.upsert_loop_run({"l1", "/p", "s1", "paused", "{\"v\":2}", 5, 9}));

    // Creation time 6 instead of 5 rejects the whole update, so the status, data and updated_at of
    // the second write, 9, remain.
    auto moved = store.upsert_loop_run({"l1", "/p", "s1", "failed", "{\"v\":3}", 6, 10});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "Database error: Update loop_run failed: created_at is immutable");
    auto row = store.get_loop_run("l1").value().value();
    EXPECT_EQ(row.status, "paused");
    EXPECT_EQ(row.data_json, "{\"v\":2}");
    EXPECT_EQ(row.updated_at, 9);

    // Run l1 is only paused, and a paused run still holds the session's active slot, so a second
    // run for the same project and session violates a unique index.
    auto second = store.upsert_loop_run({"l2", "/p", "s1", "running", "{}", 7, 7});
    ASSERT_FALSE(second);
    // A search limited to position 0 tests for a prefix, leaving the constraint details that
    // follow unpinned; they are printed if the check fails.
    EXPECT_EQ(second.error().message().rfind("Database error: Upsert loop_run failed: UNIQUE constraint failed", 0),
              0u)
        << second.error().message();
    // Completing l1 frees its slot. Run l2 can then be stored, this time under /q, which the
    // project filter below relies on.
    ASSERT_TRUE(store.upsert_loop_run({"l1", "/p", "s1", "completed", "{}", 5, 11}));
    ASSERT_TRUE(store.upsert_loop_run({"l2", "/q", "s1", "running", "{}", 7, 7}));

    std::vector<std::string> all;
    auto const runs = store.list_loop_runs(std::nullopt).value();
    for (auto const& r : runs) all.push_back(r.id);
    EXPECT_EQ(all, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(store.list_loop_runs("/q").value().size(), 1u);
    EXPECT_TRUE(store.list_loop_runs("/none").value().empty());
    EXPECT_FALSE(store.get_loop_run("none").value());
    ASSERT_TRUE(store.delete_loop_run("l1"));
    // Deleting a run that is already gone succeeds.
    ASSERT_TRUE(store.delete_loop_run("l1"));
    EXPECT_FALSE(store.get_loop_run("l1").value());
}

TEST(ObservationStoreTest, ListsTheFiftyMostRecentlyReferenced) {
    OpenedDatabase db;
    ObservationStore store(*db.db);
    // Sixty rows whose reference times differ only in zero-padded seconds, so text order equals
    // time order. The newest fifty run from o59 down to o10, and o00 to o09 fall off the list.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(store.insert_observation(
            {fmt::format("o{:02}", i), "/p", "text", "note", "c", fmt::format("2026-01-01T00:00:{:02}Z", i)}));
    auto listed = store.list_observations("/p").value();
    ASSERT_EQ(listed.size(), 50u);
    EXPECT_EQ(listed.front().id, "o59");
    EXPECT_EQ(listed.back().id, "o10");

    // Inserting an existing id refreshes it. Observation o00 was outside the fifty, but "2027"
    // sorts after every "2026-..." text, so it moves to the front with its new text.
    ASSERT_TRUE(store.insert_observation({"o00", "/p", "again", "note", "c", "2027"}));
    listed = store.list_observations("/p").value();
    EXPECT_EQ(dump_json(json::write(listed.front())),
              R"({"id":"o00","projectPath":"/p","text":"again","category":"note","createdAt":"c",)"
              R"("lastReferencedAt":"2027"})");
    ASSERT_TRUE(store.delete_observation("o00"));
    ASSERT_TRUE(store.delete_observation("o00"));
    EXPECT_TRUE(store.list_observations("/other").value().empty());
}

// Each project path holds one stored text, returned exactly as written even when it is not JSON,
// and a second write replaces the first.
TEST(SelfDriveStoreTest, OneDocumentPerProjectListedLatestFirst) {
    OpenedDatabase db;
    SelfDriveStore store(*db.db);
    EXPECT_FALSE(store.get_self_drive_run("/p").value());
    ASSERT_TRUE(store.upsert_self_drive_run("/p", "first"));
    ASSERT_TRUE(store.upsert_self_drive_run("/p", "abc"));
    // Paths are compared as exact text, so the trailing slash makes this a separate project.
    ASSERT_TRUE(store.upsert_self_drive_run("/p/", "slash"));
    EXPECT_EQ(store.get_self_drive_run("/p").value(), std::optional<std::string>("abc"));
    // The store stamps the time itself, and these writes may share a timestamp. Forcing /p back to
    // 1 makes the order of the listing certain.
    db.sql("UPDATE self_drive_runs SET updated_at = 1 WHERE project_path = '/p'");
    auto all = store.list_self_drive_runs().value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, "/p/");
    // Confirms that the untouched row has a real timestamp and was not simply left at a small
    // default.
    EXPECT_GT(std::stoll(db.query("SELECT updated_at FROM self_drive_runs WHERE project_path = '/p/'")[0]), 1);
    ASSERT_TRUE(store.delete_self_drive_run("/p"));
    ASSERT_TRUE(store.delete_self_drive_run("/never"));
    EXPECT_EQ(store.list_self_drive_runs().value().size(), 1u);
}

// Severity outranks recency: "info" has the latest last_seen, 9, yet comes last, while "blocking"
// has the earliest, 0, and comes first. Only within "high" does last_seen decide, putting 5 before
// 2.
TEST(BrowserProofIndexTest, FindingsBySeverityRankThenLatestAndBadSummariesAsNull) {
    OpenedDatabase db;
    db.sql("INSERT INTO browser_proof_findings (id, project_path, journey_id, environment, severity, status, "
           "first_detected, last_seen, summary_json, updated_at) VALUES "
           "('info', '/p', 'j', 'dev', 'info', 'open', 'a', '9', '{}', 1), "
           "('low', '/p', 'j', 'dev', 'low', 'open', 'a', '1', '{}', 1), "
           "('high-old', '/p', 'j', 'dev', 'high', 'open', 'a', '2', '{}', 1), "
           "('high-new', '/p', 'j', 'dev', 'high', 'open', 'a', '5', '{}', 1), "
           "('blocking', '/p', 'j', 'dev', 'blocking', 'open', 'a', '0', 'not json', 1)");
    std::vector<std::string> order;
    auto findings = list_bp_findings(*db.db, "/p").value();
    for (auto const& f : findings) order.push_back(f.id);
    EXPECT_EQ(order, (std::vector<std::string>{"blocking", "high-new", "high-old", "low", "info"}));
    // The blocking finding's summary is not valid JSON. It is read as null, so a damaged summary
    // does not hide the finding or fail the list.
    EXPECT_TRUE(findings[0].summary.is_null());

    // A run without a start time sorts after the started one, although it is inserted first.
    db.sql("INSERT INTO browser_proof_runs (id, project_path, environment, run_type, status, started_at, "
           "summary_json, updated_at) VALUES ('unstarted', '/p', 'dev', 'smoke', 'queued', NULL, '[1]', 1), "
           "('r1', '/p', 'dev', 'smoke', 'done', '2026-01-02', '{\"ok\":true}', 1)");
    auto runs = list_bp_runs(*db.db, "/p").value();
    ASSERT_EQ(runs.size(), 2u);
    // Missing values are written as explicit nulls, and the stored summary is embedded as a JSON
    // object, not as a quoted string.
    EXPECT_EQ(dump_json(json::write(runs[0])),
              R"({"id":"r1","environment":"dev","runType":"smoke","status":"done","startedAt":"2026-01-02",)"
              R"("finishedAt":null,"commitHash":null,"summary":{"ok":true}})");
    EXPECT_EQ(runs[1].id, "unstarted");
    EXPECT_TRUE(list_bp_runs(*db.db, "/q").value().empty());
}

}  // namespace
}  // namespace ravel::test
