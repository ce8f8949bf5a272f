// The mirrored Team task board and the members' file claims on a database file.
#include "storage/team_tasks.h"

#include <gtest/gtest.h>

#include "team_fixture.h"

namespace ravel::test {
namespace {

using storage::TeamTaskRow;

// Exercises the stored task board and the path claims through the storage functions, then compares
// what they return or leave in the tables. SetUp adds run r1 before each test because a task or
// claim for a run that was never added is refused, as the r9 cases show. The claim tests store no
// tasks at all: a claim needs its run to exist, while its task id is plain text. Some states are
// planted with raw SQL or a planted failure, since the storage calls would not produce them.
struct TeamTasks : TeamFixture {
    void SetUp() override {
        TeamFixture::SetUp();
        add_run("r1");
    }
    // The id is the run and label joined, so label "a" becomes "r1:a", the id used by the later
    // calls. The created value fills both timestamps, and the assignee and summary start out
    // absent.
    static TeamTaskRow task(std::string const& label, std::int64_t wave, std::int64_t created = 100) {
        return TeamTaskRow{"r1:" + label, "r1",   label,        "Title " + label, "", "[\"src/**\"]", "[]",
                           wave,          "todo", std::nullopt, std::nullopt,     1,  created,        created};
    }
    // The condition is pasted into the SQL as it stands, and the default "1" matches every row.
    // Sorting by status puts 'active' ahead of 'released', so expected lists start with the
    // current claims.
    std::vector<std::string> claims(std::string const& where = "1") {
        return query("SELECT task_id, session_id, path_glob, generation, status, released_at FROM team_claims WHERE " +
                     where + " ORDER BY status, path_glob");
    }
};

TEST_F(TeamTasks, BoardSyncOrderAndWholeRowReplacement) {
    expect_ok(storage::upsert_team_task(*db, task("b", 0)));
    expect_ok(storage::upsert_team_task(*db, task("a", 0)));
    // Created at 50, before the others, yet listed last because its wave is 1. Within wave 0, "b"
    // is stored first and still comes after "a", so insertion order does not count.
    expect_ok(storage::upsert_team_task(*db, task("z", 1, 50)));
    expect_ok(storage::assign_team_task(*db, "r1:a", "w1", "assigned", 110));
    expect_ok(storage::set_team_task_status(*db, "r1:a", "done", "did it", 120));
    expect_ok(storage::set_team_task_status(*db, "r1:a", "done", std::nullopt, 130));
    auto tasks = value_of(storage::list_team_tasks(*db, "r1"));
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].label, "a");
    EXPECT_EQ(tasks[1].label, "b");
    EXPECT_EQ(tasks[2].label, "z");
    EXPECT_EQ(tasks[0].assigned_session_id, "w1");
    EXPECT_EQ(tasks[0].result_summary, "did it") << "an absent summary keeps the stored one";
    EXPECT_EQ(tasks[0].updated_at, 130);

    // An empty string is a value, unlike nullopt, so it overwrites "did it".
    expect_ok(storage::set_team_task_status(*db, "r1:a", "done", "", 140));
    EXPECT_EQ(value("SELECT result_summary FROM team_tasks WHERE id = 'r1:a'"), "''");
    // The fresh row carries no assignee or summary, and the upsert writes those absences over the
    // stored values instead of merging.
    expect_ok(storage::upsert_team_task(*db, task("a", 0, 200)));
    EXPECT_EQ(value("SELECT assigned_session_id, result_summary FROM team_tasks WHERE id = 'r1:a'"), "NULL|NULL");

    auto orphan = task("q", 0);
    orphan.run_id = "r9";
    EXPECT_TRUE(
        error_of(storage::upsert_team_task(*db, orphan)).starts_with("Database error: Upsert team_task failed: "));
    auto huge = task("h", 0);
    // 2^63 is one more than the largest signed 64-bit integer, so it cannot be bound to an SQLite
    // INTEGER.
    huge.assignment_generation = std::uint64_t{1} << 63;
    EXPECT_EQ(error_of(storage::upsert_team_task(*db, huge)),
              "Database error: Upsert team_task failed: out of range integral type conversion attempted");
    // Raw SQL is needed because the unsigned field cannot hold -1. One unreadable row fails the
    // whole listing, not just itself.
    exec("UPDATE team_tasks SET assignment_generation = -1 WHERE id = 'r1:b'");
    EXPECT_TRUE(error_of(storage::list_team_tasks(*db, "r1")).starts_with("Database error: Row iterate failed: "));
}

TEST_F(TeamTasks, ReplacingClaimsReleasesTheTasksActiveOnes) {
    expect_ok(storage::replace_team_claims(*db, "r1", "r1:a", "w1", 1, {"src/**", " docs/* ", "   "}, 100));
    expect_ok(storage::replace_team_claims(*db, "r1", "r1:b", "w2", 1, {"lib/**"}, 100));
    // Repeated patterns are not merged, so two equal active rows appear.
    expect_ok(storage::replace_team_claims(*db, "r1", "r1:a", "w3", 2, {"src/**", "src/**"}, 200));
    EXPECT_EQ(
        claims("task_id = 'r1:a'"),
        (std::vector<std::string>{"'r1:a'|'w3'|'src/**'|2|'active'|NULL", "'r1:a'|'w3'|'src/**'|2|'active'|NULL",
                                  "'r1:a'|'w1'|' docs/* '|1|'released'|200", "'r1:a'|'w1'|'src/**'|1|'released'|200"}));
    EXPECT_EQ(claims("task_id = 'r1:b'"), (std::vector<std::string>{"'r1:b'|'w2'|'lib/**'|1|'active'|NULL"}));

    auto active = value_of(storage::list_team_claims(*db, "r1", true));
    EXPECT_EQ(active.size(), 3u);
    for (auto const& c : active) {
        EXPECT_EQ(c.status, "active");
        EXPECT_TRUE(c.id.starts_with("tc-")) << c.id;
    }
    // Five is the two released and two active claims of r1:a plus the one of r1:b.
    EXPECT_EQ(value_of(storage::list_team_claims(*db, "r1", false)).size(), 5u);

    // An empty list releases without inserting; releasing again keeps the first time.
    expect_ok(storage::replace_team_claims(*db, "r1", "r1:b", "w2", 2, {}, 300));
    expect_ok(storage::release_team_claims_for_task(*db, "r1:b", 400));
    EXPECT_EQ(claims("task_id = 'r1:b'"), (std::vector<std::string>{"'r1:b'|'w2'|'lib/**'|1|'released'|300"}));
    expect_ok(storage::release_team_claims_for_task(*db, "r1:a", 500));
    EXPECT_TRUE(value_of(storage::list_team_claims(*db, "r1", true)).empty());
}

TEST_F(TeamTasks, FailedReplacementKeepsTheOldClaims) {
    expect_ok(storage::replace_team_claims(*db, "r1", "r1:a", "w1", 1, {"src/**"}, 100));
    fail_insert("team_claims", "NEW.path_glob = 'bad/**'");
    EXPECT_EQ(error_of(storage::replace_team_claims(*db, "r1", "r1:a", "w2", 2, {"ok/**", "bad/**"}, 200)),
              "Database error: Insert fenced team claim failed: planted failure");
    EXPECT_EQ(claims(), (std::vector<std::string>{"'r1:a'|'w1'|'src/**'|1|'active'|NULL"}));
    EXPECT_TRUE(error_of(storage::replace_team_claims(*db, "r9", "r9:a", "w1", 1, {"x"}, 1))
                    .starts_with("Database error: Insert fenced team claim failed: FOREIGN KEY"));
}

}  // namespace
}  // namespace ravel::test
