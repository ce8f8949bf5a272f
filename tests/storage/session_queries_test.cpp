/*
 * Checks the queries that pick sessions for the full list, for crash recovery and for resuming,
 * plus the start-up step that closes orphans. Tests seed rows through add_session with SQL
 * assignments, then compare ids in the order returned. Closing orphans changes rows, so the crash
 * lists are read before it. The last test shows how the listings treat a row they can't decode.
 */
#include <gtest/gtest.h>

#include "storage/session_queries.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::value_of;

std::vector<std::string> ids_of(std::vector<PersistedSession> const& sessions) {
    std::vector<std::string> out;
    for (auto const& s : sessions) out.push_back(s.id);
    return out;
}

using Ids = std::vector<std::string>;

struct SessionQueries : test::StoreFixture {};

TEST_F(SessionQueries, EmptyTable) {
    EXPECT_TRUE(value_of(list_sessions(*db)).empty());
    EXPECT_TRUE(value_of(list_crashed_sessions(*db)).empty());
    EXPECT_TRUE(value_of(list_recent_closed_sessions(*db, 10)).empty());
    EXPECT_TRUE(value_of(list_was_open_session_ids(*db)).empty());
    // Having nothing to close is a success with a count of zero, not an error.
    EXPECT_EQ(value_of(close_orphaned_connected_sessions(*db, "now")), 0u);
}

// The crash list, the open ids and the start-up close of orphans over one set
// of rows: (id, status, was_open, team_role), created in id order.
TEST_F(SessionQueries, CrashListOpenIdsAndOrphans) {
    struct Row {
        char const* id;
        char const* status;
        int was_open;
        char const* team_role;
    };
    Row const table[] = {
        {"a-closed-open", "closed", 1, nullptr},        // crashed although it says closed
        {"b-connected-orphan", "connected", 0, nullptr}, // closed at start-up
        {"c-worker-open", "connected", 1, "worker"},    // never offered, but open
        {"d-lead-open", "idle", 1, "lead"},
        {"e-starting", "starting", 0, nullptr},
        {"f-idle", "idle", 0, nullptr},
        {"g-handover", "handover-source", 0, nullptr},
        {"h-connected-open", "connected", 1, nullptr},
        {"i-worker-orphan", "connected", 0, "worker"},
    };
    int n = 0;
    for (auto const& r : table) {
        // was_open is set apart from status because the two may disagree, and the queries below
        // differ in which of them they trust.
        std::string set = std::string("status = '") + r.status + "', was_open = " + std::to_string(r.was_open);
        // A null role leaves the column NULL, which the queries must treat differently from
        // "worker".
        if (r.team_role) set += std::string(", team_role = '") + r.team_role + "'";
        // The counter fills one digit of the day, so creation order follows table order for up to
        // nine rows, the number used here.
        add_session(r.id, set, "/p", "2025-01-0" + std::to_string(++n) + "T00:00:00+00:00");
    }
    // The crash list goes by was_open and ignores status, so the closed row is in it. Workers are
    // held back: c-worker-open is missing here but present among the open ids below.
    EXPECT_EQ(ids_of(value_of(list_crashed_sessions(*db))), (Ids{"a-closed-open", "d-lead-open", "h-connected-open"}));
    EXPECT_EQ(value_of(list_was_open_session_ids(*db)),
              (Ids{"a-closed-open", "c-worker-open", "d-lead-open", "h-connected-open"}));
    EXPECT_EQ(ids_of(value_of(list_sessions(*db))).front(), "i-worker-orphan");  // newest first

    // An orphan is a row with status connected and was_open 0. The role makes no difference here,
    // so the worker is closed as well.
    EXPECT_EQ(value_of(close_orphaned_connected_sessions(*db, "t-close")), 2u);
    EXPECT_EQ(query("SELECT id FROM sessions WHERE closed_at = 't-close' ORDER BY id"),
              (Ids{"'b-connected-orphan'", "'i-worker-orphan'"}));
    // Each of these rows misses one half of the condition: three have was_open 0 but another
    // status, two are connected but still marked open.
    EXPECT_EQ(query("SELECT id, status FROM sessions WHERE id IN ('c-worker-open', 'e-starting', 'f-idle', "
                    "'g-handover', 'h-connected-open') ORDER BY id"),
              (Ids{"'c-worker-open'|'connected'", "'e-starting'|'starting'", "'f-idle'|'idle'",
                   "'g-handover'|'handover-source'", "'h-connected-open'|'connected'"}));
    // The first call took both rows out of the connected state, so a repeat finds none and the
    // close times stay as they are.
    EXPECT_EQ(value_of(close_orphaned_connected_sessions(*db, "again")), 0u);
}

TEST_F(SessionQueries, ResumableSessions) {
    // (id, SET clause, project, created_at)
    add_session("no-cli", "status = 'closed', had_activity = 1", "/p", "2025-01-09T00:00:00+00:00");
    // Has a CLI id but neither activity nor a stored message, so it stays out until a message is
    // inserted at the end.
    add_session("no-activity", "status = 'closed', cli_session_id = 'c'", "/p", "2025-01-08T00:00:00+00:00");
    // Qualifies through its stored message alone, as had_activity isn't set.
    add_session("with-message", "status = 'closed', cli_session_id = 'c', closed_at = '2025-01-05T00:00:00+00:00'",
                "/p", "2025-01-01T00:00:00+00:00");
    exec("INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 'with-message', 'u', "
         "'x', 't')");
    // Closed yesterday but created last week, against still open, never
    // closed and created today: today's comes first.
    add_session("closed-yesterday",
                "status = 'closed', cli_session_id = 'c', had_activity = 1, closed_at = '2025-01-20T00:00:00+00:00'",
                "/p", "2025-01-14T00:00:00+00:00");
    add_session("open-today", "status = 'connected', was_open = 1, cli_session_id = 'c', had_activity = 1", "/p",
                "2025-01-21T00:00:00+00:00");
    // Differs from open-today in lacking was_open: a connected row that isn't marked open is not
    // offered.
    add_session("running", "status = 'connected', cli_session_id = 'c', had_activity = 1", "/p",
                "2025-01-22T00:00:00+00:00");
    add_session("other-project", "status = 'closed', cli_session_id = 'c', had_activity = 1", "/p/",
                "2025-01-02T00:00:00+00:00");

    // Sorted by close time, or by creation time where there is none: 21, 20, 5 and 2 January. By
    // creation time alone, other-project (2 January) would come before with-message (1 January).
    Ids const all{"open-today", "closed-yesterday", "with-message", "other-project"};
    EXPECT_EQ(ids_of(value_of(list_recent_closed_sessions(*db, 10))), all);
    // A negative limit means no limit, as in SQLite's LIMIT, while zero returns nothing.
    EXPECT_EQ(ids_of(value_of(list_recent_closed_sessions(*db, -1))), all);
    EXPECT_EQ(ids_of(value_of(list_recent_closed_sessions(*db, 2))), (Ids{"open-today", "closed-yesterday"}));
    EXPECT_TRUE(value_of(list_recent_closed_sessions(*db, 0)).empty());
    EXPECT_EQ(ids_of(value_of(list_closed_sessions_for_project(*db, "/p", 20))),
              (Ids{"open-today", "closed-yesterday", "with-message"}));
    EXPECT_EQ(ids_of(value_of(list_closed_sessions_for_project(*db, "/p/", 20))), (Ids{"other-project"}));
    // Index 2 is with-message, the one row in this list with a message in the table.
    EXPECT_TRUE(value_of(list_recent_closed_sessions(*db, 10))[2].has_stored_messages);

    // A stored message makes an inactive closed session resumable.
    exec("INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m2', 'no-activity', 'u', "
         "'x', 't')");
    EXPECT_EQ(value_of(list_recent_closed_sessions(*db, 10)).size(), 5u);
}

TEST_F(SessionQueries, OneUnreadableRowFailsEveryListing) {
    // Both rows meet the conditions of all four listings, so each query reaches the bad one. The
    // error is returned for the whole call; the good row isn't delivered without the bad one.
    add_session("good", "was_open = 1, cli_session_id = 'c', had_activity = 1");
    add_session("bad", "was_open = 1, cli_session_id = 'c', had_activity = 1, icon_index = 'x'");
    std::string const want = "Database error: Row error: Invalid column type Text at index: 6, name: icon_index";
    EXPECT_EQ(error_of(list_sessions(*db)), want);
    EXPECT_EQ(error_of(list_crashed_sessions(*db)), want);
    EXPECT_EQ(error_of(list_recent_closed_sessions(*db, 5)), want);
    EXPECT_EQ(error_of(list_closed_sessions_for_project(*db, "/p", 5)), want);
}

}  // namespace
}  // namespace ravel
