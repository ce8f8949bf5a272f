/*
 * Tests what happens to sessions that a crash left marked open: which are listed for recovery,
 * which are tidied away, and how they are acknowledged. Rows are written with SQL fragments, the
 * functions run against the fixture's state, and the result is read back as status, closed_at and
 * was_open. Those three columns carry the meaning, since clearing was_open takes a row out of
 * recovery and closing it also sets a time. Fixed clock values let the closing times be compared
 * exactly, down to the millisecond.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/time_format.h"
#include "session/crash_list.h"
#include "session_listing_fixture.h"
#include "support/temp_dir.h"

namespace ravel::session {
namespace {

using Ids = std::vector<std::string>;
using test::LogCapture;

// Compares whole lines, so level, wording, field order and quoting are all part of what the tests
// pin down.
bool has_line(LogCapture const& logs, std::string const& line) {
    auto lines = logs.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// 2026-01-02T03:04:05Z
SystemTime const kNow = SystemTime{} + std::chrono::seconds(1'767'323'045);

struct CrashList : test::SessionListingFixture {
    /// A row a crash left open; `set` adds to it.
    void add_crashed(std::string const& id, std::string const& created_at, std::string const& set) {
        // The comma is added only when there is something to append, because a trailing one would
        // be invalid SQL. As `set` comes last, it can add columns to the fixed pair.
        add_session(id, "status = 'connected', was_open = 1" + (set.empty() ? "" : ", " + set), "/p", created_at);
    }
    std::string lifecycle(std::string const& id) {
        auto r = query("SELECT status, closed_at, was_open FROM sessions WHERE id = '" + id + "'");
        return r.empty() ? "<none>" : r.front();
    }
};

TEST_F(CrashList, TriageClearsPlaceholdersAndKeepsTokenlessRowsOpen) {
    add_crashed("used", "2026-01-01T00:00:02Z", "cli_session_id = 'c1', had_activity = 1");
    // A resume token alone does not make a session worth restoring: with no activity and no stored
    // messages this row is treated as an empty placeholder.
    add_crashed("placeholder", "2026-01-01T00:00:01Z", "cli_session_id = 'c2'");
    add_crashed("no-token", "2026-01-01T00:00:03Z", "cli_session_id = '', had_activity = 1, name = 'a \"b\"'");
    // Activity is not set here either; the message inserted next is what separates this row from
    // the placeholder.
    add_crashed("transcript", "2026-01-01T00:00:00Z", "cli_session_id = 'c3'");
    exec(
        "INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 'transcript', 'user', "
        "'x', 't')");
    // This row and the next two have a token and activity, so each is left out for one reason
    // only: its team role, its orchestration owner or its closed status.
    add_crashed("worker", "2026-01-01T00:00:04Z", "cli_session_id = 'c4', had_activity = 1, team_role = 'worker'");
    add_crashed("owned", "2026-01-01T00:00:05Z", "cli_session_id = 'c5', had_activity = 1");
    own_by_orchestration("owned");
    add_session("closed", "status = 'closed', cli_session_id = 'c6', had_activity = 1");

    LogCapture logs;
    auto listed = list_crashed_sessions(*state, kNow);
    EXPECT_EQ(test::listed_ids(listed), (Ids{"transcript", "used"}));  // oldest first
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front().closed_at, "2026-01-01T00:00:00Z");  // its created_at
    EXPECT_TRUE(listed->front().has_stored_messages);

    // Cleaning a placeholder only clears was_open. The status and the empty closed_at stay as they
    // were.
    EXPECT_EQ(lifecycle("placeholder"), "'connected'|NULL|0");
    // A row without a token cannot be resumed but does hold activity, so its mark is kept and it
    // turns up again in the next listing.
    EXPECT_EQ(lifecycle("no-token"), "'connected'|NULL|1");
    EXPECT_TRUE(has_line(logs,
                         "info [list_crashed_sessions] skipping + cleaning empty placeholder id=placeholder "
                         "name=\"name-placeholder\""));
    EXPECT_TRUE(has_line(logs,
                         "info [list_crashed_sessions] skipping session with no resume token id=no-token "
                         "name=\"a \\\"b\\\"\" (was_open kept)"));
    EXPECT_TRUE(has_line(logs,
                         "info [list_crashed_sessions] entry id=used name=\"name-used\" project_path=\"/p\" "
                         "cli_session_id=c1 had_activity=true has_stored_messages=false"));

    // A second listing finds the placeholder gone and the tokenless row again.
    LogCapture again;
    EXPECT_EQ(test::listed_ids(list_crashed_sessions(*state, kNow)), (Ids{"transcript", "used"}));
    EXPECT_FALSE(has_line(again,
                          "info [list_crashed_sessions] skipping + cleaning empty placeholder "
                          "id=placeholder name=\"name-placeholder\""));
}

// Twins owning one recovery worktree: the keys decide in order (stored
// messages, last seen, last finished, created); the losers are closed with
// one retirement time and left out.
TEST_F(CrashList, OneOwnerIsKeptPerRecoveryWorktree) {
    // One row of a case: `set` is the SQL that distinguishes it, and `messages` adds a single
    // stored message.
    struct Twin {
        std::string id;
        std::string created_at;
        std::string set;
        bool messages = false;
    };
    struct Case {
        char const* name;
        std::vector<Twin> twins;
        Ids listed;
    };
    // Cases append to this string and sometimes assign branch again. SQLite uses the rightmost
    // assignment when a column is repeated, so the appended value wins.
    std::string const wt = "isolation = 'worktree', worktree_path = '/w', branch = 'b'";
    // Each case lets the loser win on a lower key. In the first, "a" has a last-seen value but "b"
    // has a message; b's padded ' /w' and 'b ' must still match, so both are trimmed before
    // grouping. In the second, b's '2027' finish and later creation lose to a's last-seen value.
    // In the third, a's '2026-02' finish beats '2026-01' although "a" was created first.
    Case const cases[] = {
        {"stored messages win",
         {{"a", "2026-01-01T00:00:00Z", wt + ", last_seen_at = 'z'", false},
          {"b", "2026-01-01T00:00:01Z", "isolation = 'worktree', worktree_path = ' /w', branch = 'b '", true}},
         {"b"}},
        {"a present last-seen beats a missing one",
         {{"a", "2026-01-01T00:00:00Z", wt + ", last_seen_at = '2026-01-01'"},
          {"b", "2026-01-01T00:00:01Z", wt + ", last_finished_at = '2027'"}},
         {"a"}},
        {"then the later last-finished",
         {{"a", "2026-01-01T00:00:00Z", wt + ", last_seen_at = 's', last_finished_at = '2026-02'"},
          {"b", "2026-01-01T00:00:01Z", wt + ", last_seen_at = 's', last_finished_at = '2026-01'"}},
         {"a"}},
        {"then the later creation", {{"a", "2026-01-01T00:00:00Z", wt}, {"b", "2026-01-01T00:00:01Z", wt}}, {"b"}},
        {"different branches are no twins",
         {{"a", "2026-01-01T00:00:00Z", wt}, {"b", "2026-01-01T00:00:01Z", wt + ", branch = 'c'"}},
         {"a", "b"}},
        {"shared isolation is never grouped",
         {{"a", "2026-01-01T00:00:00Z", "worktree_path = '/w', branch = 'b'"},
          {"b", "2026-01-01T00:00:01Z", "worktree_path = '/w', branch = 'b'"}},
         {"a", "b"}},
        {"a blank branch is never grouped",
         {{"a", "2026-01-01T00:00:00Z", wt + ", branch = '  '"}, {"b", "2026-01-01T00:00:01Z", wt + ", branch = '  '"}},
         {"a", "b"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the ids "a" and "b", so the earlier rows have to go first.
        exec("DELETE FROM sessions");
        for (auto const& t : c.twins) {
            // Every twin gets a token and activity, so it would be listed on its own. One that is
            // missing was therefore dropped as a duplicate.
            add_crashed(t.id, t.created_at, "cli_session_id = 'c-" + t.id + "', had_activity = 1, " + t.set);
            if (t.messages)
                exec("INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m-" + t.id +
                     "', '" + t.id + "', 'user', 'x', 't')");
        }
        EXPECT_EQ(test::listed_ids(list_crashed_sessions(*state, kNow)), c.listed);
        for (auto const& t : c.twins) {
            bool kept = std::find(c.listed.begin(), c.listed.end(), t.id) != c.listed.end();
            // The row that is kept must be untouched. A loser gets all three changes at once:
            // closed, stamped with kNow, and its mark cleared so that it does not return.
            EXPECT_EQ(lifecycle(t.id), kept ? "'connected'|NULL|1" : "'closed'|'2026-01-02T03:04:05.000+00:00'|0") << t.id;
        }
    }
}

TEST_F(CrashList, AcknowledgingClosesInTheGivenOrderAndClearsTheOpenMark) {
    add_crashed("c", "t", "");
    add_crashed("a", "t", "");
    add_session("done", "status = 'closed', closed_at = 'earlier', was_open = 1");
    add_session("failed", "status = 'errored', was_open = 1");
    LogCapture logs;
    // The closing time grows by one millisecond per position in the list, so sorting by closed_at
    // reproduces the given order: "c" gets .120 and "a" gets .121.
    ASSERT_TRUE(acknowledge_crashed_sessions_inner(*state, {"c", "a", "done", "failed", "ghost"},
                                                   kNow + std::chrono::milliseconds(120)));
    EXPECT_EQ(lifecycle("c"), "'closed'|'2026-01-02T03:04:05.120+00:00'|0");
    EXPECT_EQ(lifecycle("a"), "'closed'|'2026-01-02T03:04:05.121+00:00'|0");
    // An already closed row keeps its original time, and an errored one below keeps its status.
    // For both, only the open mark is cleared.
    EXPECT_EQ(lifecycle("done"), "'closed'|'earlier'|0");
    EXPECT_EQ(lifecycle("failed"), "'errored'|NULL|0");
    EXPECT_TRUE(has_line(logs, "info [acknowledge_crashed_sessions] Promoted c to closed for Resume list"));
    // The promotion is logged only for a row that really changed to closed. The unknown id "ghost"
    // causes no error.
    EXPECT_FALSE(has_line(logs, "info [acknowledge_crashed_sessions] Promoted done to closed for Resume list"));
    EXPECT_TRUE(acknowledge_crashed_sessions_inner(*state, {}));
}

// "a" stands before the owned id and still stays open, so ownership of the whole list is checked
// before the first write.
TEST_F(CrashList, AnOrchestrationOwnedIdRefusesTheWholeAcknowledgement) {
    add_crashed("a", "t", "");
    add_crashed("owned", "t", "");
    own_by_orchestration("owned");
    auto acknowledged = acknowledge_crashed_sessions_inner(*state, {"a", "owned"});
    ASSERT_FALSE(acknowledged);
    EXPECT_EQ(acknowledged.error(),
              "An orchestration-owned session cannot be acknowledged through crash recovery through the generic "
              "session lifecycle; manage or cancel its orchestration run instead");
    EXPECT_EQ(lifecycle("a"), "'connected'|NULL|1");
}

TEST_F(CrashList, FailuresAreCollectedAfterEveryIdWasTried) {
    add_crashed("a", "t", "");
    add_crashed("b", "t", "");
    // Refuse every change of "a" at the database.
    exec("CREATE TRIGGER refuse_a BEFORE UPDATE ON sessions WHEN OLD.id = 'a' BEGIN SELECT RAISE(ABORT, 'held'); END");
    // Closing and clearing the mark are separate updates, and the second is tried even when the
    // first fails, so "a" appears twice in the error.
    auto acknowledged = acknowledge_crashed_sessions_inner(*state, {"a", "b"}, kNow);
    ASSERT_FALSE(acknowledged);
    EXPECT_EQ(acknowledged.error(),
              "Failed to acknowledge one or more recovered sessions: a: Database error: mark_session_closed_if_stale "
              "failed: held; a: Database error: Set was_open failed: held");
    // "b" gets .001, not .000: the offset follows the position in the list, even when the id
    // before it failed.
    EXPECT_EQ(lifecycle("b"), "'closed'|'2026-01-02T03:04:05.001+00:00'|0");
}

TEST_F(CrashList, StaleCloseLeavesTheOpenMarkAndRespectsIntegrationOwnership) {
    add_crashed("s", "t", "");
    add_session("errored", "status = 'errored'");
    // Comparing with true checks the value inside the result. A bare truth test would only show
    // that no error occurred, and would also pass for false.
    EXPECT_EQ(mark_session_closed_if_stale_inner(*state, "s", "given"), true);
    // Unlike acknowledging, this call leaves was_open at 1; clearing the mark is a separate step.
    EXPECT_EQ(lifecycle("s"), "'closed'|'given'|1");
    // A row that is already closed, errored or absent gives false rather than an error, and
    // 'given' is not overwritten by "again".
    EXPECT_EQ(mark_session_closed_if_stale_inner(*state, "s", "again"), false);
    EXPECT_EQ(mark_session_closed_if_stale_inner(*state, "errored", "x"), false);
    EXPECT_EQ(mark_session_closed_if_stale_inner(*state, "ghost", "x"), false);

    add_crashed("integrating", "t", "");
    exec(
        "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, current_session_id, "
        "project_path, project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, "
        "intent, status, payload_json, created_at, updated_at) VALUES ('run-1', 1, 1, 'integrating', 'integrating', "
        "'/p', '/p', '/w', '/w', 'b', 'main', 'finish_branch', 'active', '{}', 't', 't')");
    test::write_text(dir / "settings.json", R"({"supervisedGitIntegration": true})");
    // The calls above ran before the settings file existed, so the cached setting has to be
    // dropped for the new value to take effect.
    reset_supervised_git_cache();
    // Ownership by an active integration run is reported as an error, not as false, so a caller
    // can tell a blocked close from one that was not needed.
    EXPECT_EQ(mark_session_closed_if_stale_inner(*state, "integrating", "x").error(),
              "Supervised Git integration run-1 owns this session. Continue or safely cancel its persistent receipt "
              "before changing the session.");
    EXPECT_EQ(lifecycle("integrating"), "'connected'|NULL|1");
}

}  // namespace
}  // namespace ravel::session
