/*
 * Checks the listing of unfinished Team runs against a real database in a temporary directory.
 * Each test gets a fresh database, inserts runs with chosen statuses and creation times, and
 * compares the ids or the exact JSON that comes back. Despite the name recover_interrupted_runs,
 * the call is expected to read without changing the runs.
 */
#include <gtest/gtest.h>

#include <memory>

#include "json/json.h"
#include "storage/database.h"
#include "storage/team_rows.h"
#include "support/temp_dir.h"
#include "team/effects/team_run_listing.h"

namespace ravel::team_effects {
namespace {

struct TeamRunListingTest : ::testing::Test {
    // Members are destroyed in reverse order, so the fixture's database handle is released before
    // the directory that holds its file.
    ravel::test::TempDir dir;
    std::shared_ptr<Database> db;

    void SetUp() override {
        auto opened = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
    }
    void add_run(std::string const& id, std::string const& status, std::int64_t created_at) {
        storage::TeamRunRow row{id, "lead-" + id, "/p", "/w", 3, status, "strict", R"({"scansOnly":true})", created_at,
                                std::nullopt};
        // A failed ASSERT leaves just this helper, not the test that called it, so the test would
        // go on with the row missing.
        auto done = storage::insert_team_run(*db, row);
        ASSERT_TRUE(done) << done.error().message();
    }
    std::vector<std::string> listed_ids() {
        auto listed = recover_interrupted_runs(*db);
        // gtest's ASSERT macros need a function returning void, so this one records the failure
        // with EXPECT and then guards the loop itself.
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::string> ids;
        if (listed)
            for (auto const& run : *listed) ids.push_back(run.at("id").get<std::string>());
        return ids;
    }
};

TEST_F(TeamRunListingTest, ListsUnfinishedRunsNewestFirstAndMarksNothing) {
    EXPECT_EQ(dump_json(recover_interrupted_runs(*db).value()), "[]");

    add_run("r-running", "running", 1000);
    add_run("r-done", "completed", 5000);
    add_run("r-interrupted", "interrupted", 4000);
    add_run("r-paused", "quota_paused", 2000);
    add_run("r-draining", "draining", 3000);
    add_run("r-other", "abandoned", 6000);
    // The completed run (5000) and the abandoned one (6000) are the newest but are left out. The
    // rest are ordered by creation time, 4000 down to 1000, which differs from the order of
    // insertion.
    std::vector<std::string> const expected = {"r-interrupted", "r-draining", "r-paused", "r-running"};
    EXPECT_EQ(listed_ids(), expected);
    // The second call must give the same list; if the first had changed a status or finished a
    // run, it could show here.
    EXPECT_EQ(listed_ids(), expected);

    auto listed = recover_interrupted_runs(*db).value();
    // configJson stays a string holding the stored text, hence the escaped quotes; it is not
    // unpacked into a nested object.
    EXPECT_EQ(dump_json(listed.at(0)),
              R"({"id":"r-interrupted","leadSessionId":"lead-r-interrupted","projectPath":"/p","workspacePath":"/w",)"
              R"("multiplier":3,"status":"interrupted","mode":"strict","configJson":"{\"scansOnly\":true}",)"
              R"("createdAt":4000,"completedAt":null})");
}

TEST_F(TeamRunListingTest, DatabaseFailureIsItsDisplayText) {
    {
        // The inner block releases the lock before the listing is called, since the listing needs
        // the same database.
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(guard->conn().execute_batch("DROP TABLE team_run_control; DROP TABLE team_runs;"));
    }
    auto listed = recover_interrupted_runs(*db);
    ASSERT_FALSE(listed);
    // Only the start of the message is compared, so the wording of the underlying database error
    // may vary.
    EXPECT_TRUE(listed.error().starts_with("Database error: Prepare unfinished team_runs failed: ")) << listed.error();
}

}  // namespace
}  // namespace ravel::team_effects
