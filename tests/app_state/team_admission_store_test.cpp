// The Team write checks' store over a database file: the rows as the checks
// read them, and the lease writes.
#include "app_state/team_admission_store.h"

#include <gtest/gtest.h>

#include "storage/store_fixture.h"
#include "storage/team_control.h"
#include "storage/team_rows.h"
#include "storage/team_tasks.h"

namespace ravel::test {
namespace {

// Every test starts with the strict run r1 in workspace /wt/a and the worker session w1 that
// belongs to it. The second argument of add_session is SQL that sets columns of the new session
// row.
struct TeamAdmissionStoreTest : StoreFixture {
    void SetUp() override {
        StoreFixture::SetUp();
        storage::TeamRunRow run{"r1", "lead", "/p", "/wt/a", 3, "running", "strict", "{}", 1, std::nullopt};
        ASSERT_TRUE(storage::insert_team_run(*db, run));
        add_session("w1", "team_run_id = 'r1', team_role = 'worker'");
    }
};

// Rows are written through the storage functions and read back through the store, which shows that
// both agree on columns and types.
TEST_F(TeamAdmissionStoreTest, ReadsTheRowsTheChecksNeed) {
    DatabaseTeamAdmissionStore store(*db);
    EXPECT_EQ(value_of(store.session_team_info("w1")), (SessionTeamInfo{"r1", "worker"}));
    auto run = value_of(store.get_team_run("r1"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->workspace_path, "/wt/a");
    EXPECT_EQ(run->mode, "strict");
    // An unknown run is an empty result, not an error.
    EXPECT_FALSE(value_of(store.get_team_run("r9")));

    storage::TeamTaskRow task{"r1:a", "r1", "a", "A", "", "[]", "[]", 0, "todo", std::nullopt, std::nullopt, 2, 5, 5};
    expect_ok(storage::upsert_team_task(*db, task));
    expect_ok(storage::assign_team_task(*db, "r1:a", "w1", "in_progress", 6));
    // The claim carries generation 2, the same as the task's assignment generation read back
    // below.
    expect_ok(storage::replace_team_claims(*db, "r1", "r1:a", "w1", 2, {"src/**"}, 7));
    auto tasks = value_of(store.list_team_tasks("r1"));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].id, "r1:a");
    EXPECT_EQ(tasks[0].status, "in_progress");
    EXPECT_EQ(tasks[0].assigned_session_id, "w1");
    EXPECT_EQ(tasks[0].assignment_generation, 2);
    auto claims = value_of(store.list_team_claims("r1", true));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].path_glob, "src/**");
    EXPECT_EQ(claims[0].generation, 2);

    // The first advance takes the run to base generation 1, with the given head and a valid state.
    EXPECT_EQ(value_of(storage::advance_team_base(*db, "r1", "abc", "[\"x\"]", 8)), 1u);
    auto control = value_of(store.get_team_run_control("r1"));
    ASSERT_TRUE(control);
    EXPECT_EQ(control->base_generation, 1);
    EXPECT_EQ(control->base_head, "abc");
    EXPECT_EQ(control->base_state, "valid");
}

// Follows one lease from absent through validated to invalid.
TEST_F(TeamAdmissionStoreTest, LeasesGoThroughTheFence) {
    DatabaseTeamAdmissionStore store(*db);
    // The lease calls below name base generation 1, which exists only after this advance.
    value_of(storage::advance_team_base(*db, "r1", "abc", "[]", 8));
    EXPECT_FALSE(value_of(store.get_team_write_lease("r1", "w1", 2)));
    EXPECT_TRUE(value_of(store.validate_team_write_lease("r1", "w1", 2, 1, 9)));
    EXPECT_EQ(value_of(store.get_team_write_lease("r1", "w1", 2))->state, "validated");
    // Invalidating the lease also invalidates the run's base, so the later request by another
    // session is refused too.
    expect_ok(store.invalidate_team_write_lease("r1", "w1", 2, 1, "HEAD moved", 10));
    auto lease = value_of(store.get_team_write_lease("r1", "w1", 2));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->state, "invalid");
    EXPECT_EQ(lease->reason, "HEAD moved");
    EXPECT_FALSE(value_of(store.validate_team_write_lease("r1", "w2", 2, 1, 11))) << "the base is invalid now";
    // A negative generation matches no lease when reading. When writing it is an error, because
    // the number cannot be converted to the unsigned type.
    EXPECT_FALSE(value_of(store.get_team_write_lease("r1", "w1", -1)));
    EXPECT_EQ(error_of(store.validate_team_write_lease("r1", "w1", -1, 1, 12)),
              "Database error: Validate Team write lease failed: out of range integral type conversion attempted");

    expect_ok(store.insert_team_event("te_1", "r1", 13, "stale_base_detected", "w1", "{}"));
    // The query helper renders text values in quotes and joins the columns of a row with a bar.
    EXPECT_EQ(query("SELECT kind, actor_session_id FROM team_events"),
              (std::vector<std::string>{"'stale_base_detected'|'w1'"}));
}

}  // namespace
}  // namespace ravel::test
