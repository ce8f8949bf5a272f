// Team runs, members, session bindings and the event journal on a database file.
#include "storage/team_rows.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/team_events.h"
#include "storage/team_json.h"
#include "storage/team_store.h"
#include "team_fixture.h"

namespace ravel::test {
namespace {

using storage::TeamMemberRow;
using storage::TeamRunRow;

// Writes Team runs, members, session bindings and events through the storage calls and reads them
// back, partly through the matching reads and partly with SQL for columns those do not show. The
// tests fix what a repeated write does, which differs by table: a second run with the same id is
// refused, while a member or an event is replaced. They also fix which fields an update leaves
// alone and the order in which lists come back.
struct TeamRows : TeamFixture {};

TEST_F(TeamRows, ActiveRunOfALeadIsItsNewestUnfinishedOne) {
    add_run("r-old", "lead", "interrupted", 1000);
    add_run("r-done", "lead", "completed", 3000);
    // r-done is newer but completed, so the older r-old is chosen. An interrupted run still counts
    // as unfinished.
    EXPECT_EQ(value_of(storage::get_active_team_run_for_lead(*db, "lead"))->id, "r-old");
    add_run("r-new", "lead", "draining", 2000);
    EXPECT_EQ(value_of(storage::get_active_team_run_for_lead(*db, "lead"))->id, "r-new");
    EXPECT_FALSE(value_of(storage::get_active_team_run_for_lead(*db, "nobody")));
    EXPECT_FALSE(value_of(storage::get_team_run(*db, "missing")));

    auto unfinished = value_of(storage::list_unfinished_team_runs(*db));
    // The newest run comes first: r-new from 2000, then r-old from 1000.
    ASSERT_EQ(unfinished.size(), 2u);
    EXPECT_EQ(unfinished[0].id, "r-new");
    EXPECT_EQ(unfinished[1].id, "r-old");
}

TEST_F(TeamRows, InsertStoresTheRunWithItsControlRowOrNeither) {
    add_run("r1");
    // One insert writes two rows, and the control row takes over the run's creation time.
    EXPECT_EQ(value("SELECT admission_state, cancellation_epoch, base_state, created_at FROM team_run_control"),
              "'open'|0|'unset'|1000");

    // A second insert of the id fails and leaves the first run and its control row.
    TeamRunRow again{"r1", "other", "/q", "/q", 5, "running", "strict", "{}", 9000, std::nullopt};
    EXPECT_TRUE(error_of(storage::insert_team_run(*db, again)).starts_with("Database error: Insert team_run failed: "));
    // Still the first lead and not "other", so the insert did not replace the row.
    EXPECT_EQ(value_of(storage::get_team_run(*db, "r1"))->lead_session_id, "lead");

    // A failing control insert takes the run row with it.
    fail_insert("team_run_control");
    TeamRunRow fresh{"r2", "lead2", "/p", "/p", 3, "running", "advisory", "{}", 1, std::nullopt};
    // The run row would fit on its own; only the planted trigger on the control table fails. Both
    // rows must share a transaction, or r2 would remain without a control row.
    EXPECT_EQ(error_of(storage::insert_team_run(*db, fresh)),
              "Database error: Insert Team run control failed: planted failure");
    EXPECT_FALSE(value_of(storage::get_team_run(*db, "r2")));
}

TEST_F(TeamRows, UpdatesKeepWhatTheyDoNotName) {
    add_run("r1");
    expect_ok(storage::update_team_run_status(*db, "r1", "completed", 5000));
    expect_ok(storage::update_team_run_status(*db, "r1", "running", std::nullopt));
    // The null config means "leave as it is", so "{}" must survive the new multiplier.
    expect_ok(storage::update_team_run_scale(*db, "r1", 5, std::nullopt));
    expect_ok(storage::update_team_run_mode(*db, "r1", "strict"));
    auto run = *value_of(storage::get_team_run(*db, "r1"));
    EXPECT_EQ(run.status, "running");
    EXPECT_EQ(run.completed_at, 5000) << "a status change without a time never clears completed_at";
    EXPECT_EQ(run.multiplier, 5);
    EXPECT_EQ(run.config_json, "{}");
    EXPECT_EQ(run.mode, "strict");
    expect_ok(storage::update_team_run_scale(*db, "r1", 3, "{\"a\":1}"));
    // Updating a run that does not exist is no error and leaves r1 with the config just set.
    expect_ok(storage::update_team_run_config(*db, "unknown", "{}"));
    EXPECT_EQ(value_of(storage::get_team_run(*db, "r1"))->config_json, "{\"a\":1}");
}

TEST_F(TeamRows, RunJsonHasItsTenKeysInOrder) {
    add_run("r1");
    auto json = storage::team_run_json(*value_of(storage::get_team_run(*db, "r1")));
    // Comparing the text fixes the key order. The config is written as a JSON string holding "{}",
    // not as a nested object.
    EXPECT_EQ(dump_json(json),
              R"({"id":"r1","leadSessionId":"lead","projectPath":"/p","workspacePath":"/p","multiplier":3,)"
              R"("status":"running","mode":"advisory","configJson":"{}","createdAt":1000,"completedAt":null})");
}

TEST_F(TeamRows, MembersAndSessionBindings) {
    add_run("r1");
    expect_ok(storage::insert_team_member(*db, {"m2", "r1", "w2", 2, "worker", "spawning", 10, std::nullopt}));
    expect_ok(storage::insert_team_member(*db, {"m0", "r1", "lead", 0, "lead", "idle", 10, std::nullopt}));
    EXPECT_TRUE(error_of(storage::insert_team_member(*db, {"mx", "nope", "s", 1, "worker", "idle", 1, std::nullopt}))
                    .starts_with("Database error: Insert team_member failed: FOREIGN KEY"));
    auto members = value_of(storage::list_team_members(*db, "r1"));
    ASSERT_EQ(members.size(), 2u);
    // m0 went in second but is listed first, so the order does not follow the inserts.
    EXPECT_EQ(members[0].id, "m0");

    // Closing keeps an earlier time when none is given; any other status clears it.
    expect_ok(storage::update_team_member_status_by_session(*db, "r1", "w2", "crashed", 50));
    // The crash already set closed_at to 50, and closing without a time must not lose it.
    expect_ok(storage::update_team_member_status_by_session(*db, "r1", "w2", "closed", std::nullopt));
    EXPECT_EQ(value("SELECT status, closed_at FROM team_members WHERE id = 'm2'"), "'closed'|50");
    // The given time 70 is ignored, since a working member has no closing time.
    expect_ok(storage::update_team_member_status_by_session(*db, "r1", "w2", "working", 70));
    EXPECT_EQ(value("SELECT status, closed_at FROM team_members WHERE id = 'm2'"), "'working'|NULL");
    // Re-inserting the id replaces the row whole.
    expect_ok(storage::update_team_member_status_by_session(*db, "r1", "w2", "closed", 80));
    // The row was closed at 80. The null in the new row wins, so nothing of the old one is carried
    // over.
    expect_ok(storage::insert_team_member(*db, {"m2", "r1", "w2", 2, "worker", "idle", 90, std::nullopt}));
    EXPECT_EQ(value("SELECT status, closed_at, created_at FROM team_members WHERE id = 'm2'"), "'idle'|NULL|90");

    add_session("lead");
    add_session("w1");
    add_session("w2");
    // The three sessions exist and w2 already has a member row, but only the binding on the
    // session itself counts.
    EXPECT_TRUE(value_of(storage::team_worker_session_ids(*db)).empty());
    expect_ok(storage::set_session_team(*db, "w2", "r1", "worker"));
    expect_ok(storage::set_session_team(*db, "w1", "r1", "worker"));
    expect_ok(storage::set_session_team(*db, "lead", "r1", "lead"));
    // Bound as w2, then w1, but returned in id order. The lead is bound to the same run and left
    // out because of its role.
    EXPECT_EQ(value_of(storage::team_worker_session_ids(*db)), (std::vector<std::string>{"w1", "w2"}));
    expect_ok(storage::set_session_team(*db, "w1", std::nullopt, std::nullopt));
    // A known session without a team gives a record with two empty fields, while an unknown
    // session gives no record.
    EXPECT_EQ(value_of(session_team_info(*db, "w1")), (SessionTeamInfo{std::nullopt, std::nullopt}));
    EXPECT_FALSE(value_of(session_team_info(*db, "unknown")));
}

TEST_F(TeamRows, EventJournalListsByTimeThenId) {
    add_run("r1");
    add_run("r2", "lead2");
    // te-b and te-a share time 5 and go in against their id order, so the list must break the tie
    // by id.
    expect_ok(storage::insert_team_event(*db, "te-b", "r1", 5, "digest_sent", "s1", "{\"lines\":2}"));
    // The payload is stored as plain text, so even invalid JSON comes back unchanged.
    expect_ok(storage::insert_team_event(*db, "te-a", "r1", 5, "user_message", std::nullopt, "not json"));
    expect_ok(storage::insert_team_event(*db, "te-c", "r1", 1, "run_started", std::nullopt, "{}"));
    expect_ok(storage::insert_team_event(*db, "te-z", "r2", 0, "run_started", std::nullopt, "{}"));
    // The same id replaces the event.
    expect_ok(storage::insert_team_event(*db, "te-c", "r1", 2, "run_registered", "lead", "{}"));
    EXPECT_TRUE(error_of(storage::insert_team_event(*db, "te-x", "nope", 1, "k", std::nullopt, "{}"))
                    .starts_with("Database error: Insert team_event failed: FOREIGN KEY"));

    auto events = value_of(storage::list_team_events(*db, "r1"));
    // Five inserts succeeded, but te-z belongs to r2 and te-c was written twice, which leaves
    // three.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (storage::TeamEventRow{"te-c", "r1", 2, "run_registered", "lead", "{}"}));
    EXPECT_EQ(events[1].id, "te-a");
    EXPECT_EQ(events[1].actor_session_id, std::nullopt);
    EXPECT_EQ(events[1].payload_json, "not json");
    EXPECT_EQ(events[2].id, "te-b");
    // Listing an unknown run gives an empty list, although inserting an event for one is an error.
    EXPECT_TRUE(value_of(storage::list_team_events(*db, "r3")).empty());
}

}  // namespace
}  // namespace ravel::test
