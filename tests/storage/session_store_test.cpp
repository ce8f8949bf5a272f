/*
 * Covers the session row from insert to deletion: how it is decoded and written as JSON, which
 * updates accept a missing row, and what each update leaves alone. Most tests call a store
 * function and then read the table with plain SQL, so a fault in a reader can't hide one in a
 * writer. Table-driven tests empty the sessions table between cases in order to reuse one id.
 * Other tests check what hangs on a session, such as messages, digests, logs and lineage, when its
 * row is replaced or deleted. The last one breaks the database lock on purpose and needs nothing
 * after it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "json/json.h"
#include "storage/changelog_captures.h"
#include "storage/session_digests.h"
#include "storage/session_messages.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::expect_ok;
using test::value_of;

struct SessionStore : test::StoreFixture {
    // EXPECT_EQ records a wrong count but doesn't stop the test, so an empty list must be handled
    // here: calling front() on it would be undefined.
    PersistedSession only_session() {
        auto all = value_of(list_sessions(*db));
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? PersistedSession{} : all.front();
    }
};

TEST_F(SessionStore, PersistedSessionJsonHasEveryKeyInOrder) {
    struct Case {
        char const* name;
        std::string set;
        std::string want;
    };
    // The expected text fixes key order as well as values. In the second case is_pinned = 2 reads
    // as true, and has_stored_messages comes from the message table rather than a column.
    // was_open, reasoning_effort and team_run_id are set there but must not show up in the JSON.
    Case const cases[] = {
        {"bare row", "",
         R"({"id":"s","name":"name-s","project_path":"/p","status":"closed","created_at":"2025-01-01T00:00:00+00:00",)"
         R"("model":null,"icon_index":0,"cli_session_id":null,"closed_at":null,"has_stored_messages":false,)"
         R"("agent_id":"claude_code","goal_summary":null,"goal_pinned":false,"is_pinned":false,"auto_continue":false,)"
         R"("last_finished_at":null,"last_seen_at":null,"isolation":"shared","worktree_path":null,"branch":null,)"
         R"("base_tree_sha":null,"had_activity":false,"team_role":null})"},
        {"every column set",
         "status = 'connected', model = 'm', icon_index = 7, cli_session_id = 'c', closed_at = 't1', agent_id = "
         "'codex', goal_summary = 'g', goal_pinned = 1, is_pinned = 2, auto_continue = 1, last_finished_at = 't2', "
         "last_seen_at = 't3', isolation = 'worktree', worktree_path = '/w', branch = 'b', base_tree_sha = 'abc', "
         "had_activity = 1, team_role = 'lead', was_open = 1, reasoning_effort = 'high', team_run_id = 'r'",
         R"({"id":"s","name":"name-s","project_path":"/p","status":"connected","created_at":"2025-01-01T00:00:00+00:00",)"
         R"("model":"m","icon_index":7,"cli_session_id":"c","closed_at":"t1","has_stored_messages":true,)"
         R"("agent_id":"codex","goal_summary":"g","goal_pinned":true,"is_pinned":true,"auto_continue":true,)"
         R"("last_finished_at":"t2","last_seen_at":"t3","isolation":"worktree","worktree_path":"/w","branch":"b",)"
         R"("base_tree_sha":"abc","had_activity":true,"team_role":"lead"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM sessions");
        add_session("s", c.set);
        // The message is what turns has_stored_messages true in the full case; the bare case must
        // stay without one.
        if (!c.set.empty())
            exec("INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 's', 'user', "
                 "'x', 't')");
        PersistedSession p = only_session();
        Json j = json::write(p);
        EXPECT_EQ(dump_json(j), c.want);
        // Counting keys guards the shape separately from the text; a field added to the session
        // must be added to both expected strings and to this number.
        EXPECT_EQ(j.size(), 23u);
        // Reading the JSON back must give the same session. If reading fails, value_or supplies an
        // empty session, so the failure shows up as a mismatch.
        EXPECT_EQ(json::read<PersistedSession>(j).value_or(PersistedSession{}), p);
    }
}

TEST_F(SessionStore, AValueThatDoesNotFitItsFieldFailsTheListing) {
    struct Case {
        std::string set;
        std::string want;  // "" when the row reads
    };
    // The integer fields are held to 32 bits: 2147483647 fits, one more is refused instead of
    // wrapping to a negative number. 4294967296 is 2 to the power 32, which would turn into 0, and
    // so false, if the upper bits were dropped. Flags accept integers such as -5 but not the real
    // 1.5. The index in each message is the column's position in the listing query, so reordering
    // that query changes these texts.
    Case const cases[] = {
        {"icon_index = 2147483647, is_pinned = -5", ""},
        {"icon_index = 2147483648", "Database error: Row error: Integer 2147483648 out of range at index 6"},
        {"icon_index = 'seven'", "Database error: Row error: Invalid column type Text at index: 6, name: icon_index"},
        {"goal_pinned = 1.5", "Database error: Row error: Invalid column type Real at index: 12, name: goal_pinned"},
        {"model = x'00'", "Database error: Row error: Invalid column type Blob at index: 5, name: model"},
        {"name = CAST(x'ff' AS TEXT)",
         "Database error: Row error: Conversion error from type Text at index: 1, invalid utf-8 sequence"},
        {"had_activity = 4294967296", "Database error: Row error: Integer 4294967296 out of range at index 18"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.set);
        exec("DELETE FROM sessions");
        add_session("s", c.set);
        // A readable neighbour shows that one bad row fails the whole listing, and that the good
        // case returns two rows.
        add_session("fine");
        auto listed = list_sessions(*db);
        // error_of gives "<ok>" for a success, so one comparison serves both outcomes.
        EXPECT_EQ(error_of(listed), c.want.empty() ? "<ok>" : c.want);
        if (listed) {
            EXPECT_EQ(listed->size(), 2u);
        }
    }
}

// A second insert of an id resets the row's columns as a new row would have
// them, but the session's transcript, digest, changelog and capture stay.
TEST_F(SessionStore, InsertingAnExistingIdResetsTheRowAndKeepsItsDependents) {
    // The fields are, in order: id, name, project path, status, creation time, model, icon index
    // and agent id.
    NewSession s{"s", "first", "/p", "starting", "t0", "m1", 3, "claude_code"};
    expect_ok(insert_session(*db, s));
    // These columns aren't part of NewSession. They get values other than their defaults so that
    // the reset by the second insert can be seen.
    exec("UPDATE sessions SET was_open = 1, isolation = 'worktree', worktree_path = '/w', is_pinned = 1, "
         "cli_session_id = 'c', reasoning_effort = 'high', team_role = 'worker', team_run_id = 'r'");
    SessionMessageRow const msg{"m", "s", "user", "hello", "t1"};
    // From here on the session gains rows in several dependent tables. Messages and digests are
    // removed along with a deleted session, so an insert that replaced the row by deleting it
    // first would lose them.
    expect_ok(save_session_messages(*db, "s", std::span(&msg, 1)));
    expect_ok(upsert_session_digest(*db, "s", "digest", "t2", 0));
    SecureChangelogCapture capture;
    capture.capture_id = "cap";
    capture.nonce = "n";
    capture.entry_id = "e";
    capture.session_id = "s";
    capture.timestamp = "t3";
    capture.files_changed = "[]";
    capture.file_stats = "[]";
    capture.tools_used = "[]";
    // One call writes both a changelog entry and its capture; the two are checked separately
    // below.
    ASSERT_TRUE(insert_secure_changelog_capture(*db, capture));
    exec("INSERT INTO session_settings (session_id) VALUES ('s')");

    // Passes no model, so the stored m1 must become NULL rather than survive the second insert.
    expect_ok(insert_session(*db, NewSession{"s", "second", "/q", "starting", "t9", std::nullopt, 4, "codex"}));
    EXPECT_EQ(query("SELECT name, project_path, status, created_at, model, icon_index, agent_id, was_open, isolation, "
                    "worktree_path, is_pinned, cli_session_id, reasoning_effort, team_role, team_run_id FROM sessions"),
              std::vector<std::string>{
                  "'second'|'/q'|'starting'|'t9'|NULL|4|'codex'|0|'shared'|NULL|0|NULL|NULL|NULL|NULL"});
    EXPECT_EQ(value_of(load_session_messages(*db, "s")), std::vector{msg});
    EXPECT_TRUE(value_of(get_session_digest(*db, "s")).has_value());
    EXPECT_EQ(query("SELECT COUNT(*) FROM changelog_entries"), std::vector<std::string>{"1"});
    // The capture must still be waiting in its pending state, untouched by the new insert.
    EXPECT_EQ(query("SELECT state FROM changelog_captures"), std::vector<std::string>{"'pending'"});
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_settings"), std::vector<std::string>{"1"});
}

TEST_F(SessionStore, LenientUpdatesIgnoreAMissingRowStrictOnesNameIt) {
    using Call = std::function<Result<void>(Database&)>;
    struct Case {
        char const* name;
        Call call;
        std::string missing_error;  // "" for a lenient update
    };
    // Some of the lambdas below hold this by reference, so it has to be declared before them and
    // outlive the calls.
    std::optional<std::string> const some = "x";
    // Strict updates put the name of the operation and the session id in the error; lenient ones
    // report success though nothing was written. The two CLI id setters differ in just this, so
    // swapping one for the other changes whether a caller learns of a missing session.
    Case const cases[] = {
        {"rename", [](Database& d) { return rename_session(d, "nope", "n"); }, ""},
        {"status", [](Database& d) { return update_session_status(d, "nope", "idle"); }, ""},
        {"lifecycle", [](Database& d) { return update_session_lifecycle(d, "nope", "connected", true); },
         "Database error: Update session lifecycle failed: session nope was not found"},
        {"was_open", [](Database& d) { return set_session_was_open(d, "nope", true); }, ""},
        {"had_activity", [](Database& d) { return mark_session_had_activity(d, "nope"); }, ""},
        {"seen", [](Database& d) { return mark_session_seen(d, "nope", "t"); }, ""},
        {"finished", [](Database& d) { return mark_session_finished(d, "nope", "t"); }, ""},
        {"worktree", [&](Database& d) { return set_session_worktree(d, "nope", "worktree", some, some); }, ""},
        {"base tree", [&](Database& d) { return set_session_base_tree_sha(d, "nope", some); },
         "Database error: Set session base tree failed: session nope was not found"},
        {"cli id", [](Database& d) { return set_cli_session_id(d, "nope", "c"); }, ""},
        {"cli id strict", [](Database& d) { return set_cli_session_id_strict(d, "nope", "c"); },
         "Database error: Set cli_session_id failed: session nope was not found"},
        {"pinned", [](Database& d) { return set_session_pinned(d, "nope", true); },
         "Database error: Set session pinned failed: session nope was not found"},
        {"auto_continue", [](Database& d) { return set_session_auto_continue(d, "nope", true); },
         "Database error: Set session auto_continue failed: session nope was not found"},
        {"runtime config", [&](Database& d) { return set_session_runtime_config_strict(d, "nope", some, some); },
         "Database error: Set session runtime config failed: session nope was not found"},
        {"close", [&](Database& d) { return close_session_with_details(d, "nope", some, some, "t"); }, ""},
        {"retire duplicate", [](Database& d) { return retire_duplicate_worktree_owner(d, "nope", "t"); }, ""},
    };
    add_session("s");
    // Comparing whole-table snapshots catches two mistakes at once: an update that lands on the
    // unrelated row "s", and one that inserts a row for "nope".
    auto before = query("SELECT * FROM sessions");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.call(*db)), c.missing_error.empty() ? "<ok>" : c.missing_error);
    }
    EXPECT_EQ(query("SELECT * FROM sessions"), before);
    // A strict update counts a row whose values already match as changed.
    expect_ok(set_session_pinned(*db, "s", false));
}

TEST_F(SessionStore, UpdatesWriteWhatTheyPromise) {
    // The starting values differ from those written later, so each change, and each column left
    // alone, can be told apart.
    add_session("s", "model = 'stored', cli_session_id = 'old', was_open = 1, status = 'connected'");
    // The first base tree stays; an absent one on a row without one leaves NULL.
    expect_ok(set_session_base_tree_sha(*db, "s", std::nullopt));
    EXPECT_EQ(query("SELECT base_tree_sha FROM sessions"), std::vector<std::string>{"NULL"});
    expect_ok(set_session_base_tree_sha(*db, "s", "first"));
    // Succeeds without effect: the column already holds "first", and a base tree once set isn't
    // replaced.
    expect_ok(set_session_base_tree_sha(*db, "s", "second"));
    EXPECT_EQ(value_of(get_session_workspace_info(*db, "s")),
              (SessionWorkspaceInfo{"/p", "shared", std::nullopt, std::nullopt, "first"}));

    // Passing no branch stores NULL. The worktree reader returns project path, worktree path and
    // branch; isolation appears in the workspace reader above.
    expect_ok(set_session_worktree(*db, "s", "worktree", "/w", std::nullopt));
    EXPECT_EQ(value_of(get_session_worktree_info(*db, "s")), (SessionWorktreeInfo{"/p", "/w", std::nullopt}));

    // Status and was_open change in one call, and the status text is stored as given.
    expect_ok(update_session_lifecycle(*db, "s", "handover-source", true));
    EXPECT_EQ(query("SELECT status, was_open FROM sessions"), std::vector<std::string>{"'handover-source'|1"});

    // Closing without a model keeps the stored one; without a CLI id clears it.
    expect_ok(close_session_with_details(*db, "s", std::nullopt, std::nullopt, "t-close"));
    // Closing also resets was_open. Otherwise the session would still appear in the crash list,
    // which goes by that mark and not by status.
    EXPECT_EQ(query("SELECT status, cli_session_id, model, closed_at, was_open FROM sessions"),
              std::vector<std::string>{"'closed'|NULL|'stored'|'t-close'|0"});
    // Closing an already closed session isn't refused: the id and model passed now replace what
    // the first close left.
    expect_ok(close_session_with_details(*db, "s", "cli", "final", "t2"));
    EXPECT_EQ(value_of(get_cli_session_id(*db, "s")), std::optional<std::string>("cli"));
    EXPECT_EQ(value_of(get_session_runtime_config(*db, "s")), (SessionRuntimeConfig{"final", std::nullopt}));

    // Unlike closing, this writes both values as given, so passing no model clears the stored
    // "final" instead of keeping it.
    expect_ok(set_session_runtime_config_strict(*db, "s", std::nullopt, "low"));
    EXPECT_EQ(value_of(get_session_runtime_config(*db, "s")), (SessionRuntimeConfig{std::nullopt, "low"}));

    expect_ok(set_session_pinned(*db, "s", true));
    expect_ok(set_session_auto_continue(*db, "s", false));
    // The optional holds the flag itself: false means the row exists with the flag off, which is
    // different from an empty optional for a missing row.
    EXPECT_EQ(value_of(get_session_pinned(*db, "s")), std::optional<bool>(true));
    EXPECT_EQ(value_of(get_session_auto_continue(*db, "s")), std::optional<bool>(false));
}

TEST_F(SessionStore, MarkClosedIfStale) {
    struct Case {
        std::string status;
        bool changed;
    };
    // "closed" and "errored" count as finished and are left alone; the other three statuses are
    // moved to closed.
    Case const cases[] = {{"closed", false}, {"errored", false}, {"connected", true}, {"starting", true},
                          {"handover-source", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        exec("DELETE FROM sessions");
        // The earlier close time shows whether the row was touched: it must stay "before" when the
        // call returns false and become "now" when it returns true.
        add_session("s", "status = '" + c.status + "', closed_at = 'before', was_open = 1");
        EXPECT_EQ(value_of(mark_session_closed_if_stale(*db, "s", "now")), c.changed);
        // was_open stays 1 even when the status changes, so a session closed in this way is still
        // listed as crashed. Retiring a duplicate, tested next, clears the mark instead.
        EXPECT_EQ(query("SELECT status, closed_at, was_open FROM sessions"),
                  std::vector<std::string>{c.changed ? "'closed'|'now'|1" : "'" + c.status + "'|'before'|1"});
    }
    // A missing session gives false, the same answer as one that had already finished.
    EXPECT_EQ(value_of(mark_session_closed_if_stale(*db, "missing", "now")), false);
}

// Retiring a duplicate owner closes the row whatever its status, clears its
// open mark, and touches no other row.
TEST_F(SessionStore, RetiringADuplicateWorktreeOwnerClosesAndUnmarksIt) {
    // An errored row with a close time is one that mark_session_closed_if_stale would skip. Here
    // both status and time must be overwritten, while the CLI id is kept.
    add_session("twin", "status = 'errored', closed_at = 'before', was_open = 1, cli_session_id = 'c'");
    add_session("kept", "status = 'connected', was_open = 1");
    expect_ok(retire_duplicate_worktree_owner(*db, "twin", "2026-01-02T03:04:05+00:00"));
    EXPECT_EQ(query("SELECT id, status, closed_at, was_open, cli_session_id FROM sessions ORDER BY id"),
              (std::vector<std::string>{"'kept'|'connected'|NULL|1|NULL",
                                        "'twin'|'closed'|'2026-01-02T03:04:05+00:00'|0|'c'"}));
}

TEST_F(SessionStore, ReadersGiveNothingForAMissingRow) {
    add_session("s");
    // For the CLI id an empty result has two possible causes, a NULL column or no row, and the
    // caller can't tell them apart. The pin reader can: it gives false for an existing row and
    // nothing for a missing one.
    EXPECT_EQ(value_of(get_cli_session_id(*db, "s")), std::nullopt);  // NULL column
    EXPECT_EQ(value_of(get_cli_session_id(*db, "nope")), std::nullopt);
    EXPECT_EQ(value_of(get_session_pinned(*db, "nope")), std::nullopt);
    EXPECT_EQ(value_of(get_session_pinned(*db, "s")), std::optional<bool>(false));
    EXPECT_EQ(value_of(get_session_auto_continue(*db, "nope")), std::nullopt);
    EXPECT_EQ(value_of(get_session_runtime_config(*db, "nope")), std::nullopt);
    EXPECT_EQ(value_of(get_session_worktree_info(*db, "nope")), std::nullopt);
    EXPECT_EQ(value_of(get_session_workspace_info(*db, "nope")), std::nullopt);
}

TEST_F(SessionStore, NextIconIndexIsTheRowCountModuloTen) {
    // Ten rows wrap round to 0 and 23 rows give 3. The counts must rise from case to case, since
    // rows are only ever added.
    std::pair<int, int> const cases[] = {{0, 0}, {9, 9}, {10, 0}, {23, 3}};
    int rows = 0;
    for (auto [count, want] : cases) {
        // Adds just the rows still lacking (0, 9, 1, then 13), with the shared counter keeping ids
        // unique.
        for (; rows < count; ++rows) add_session("s" + std::to_string(rows));
        EXPECT_EQ(value_of(get_next_icon_index(*db)), want) << count;
    }
}

TEST_F(SessionStore, DeletingSessionsTakesTheirRowsAndKeepsTheCompactionMarker) {
    for (auto id : {"a", "b", "c"}) add_session(id);
    // Session a owns one log, one message and two lineage rows, one as target and one as source;
    // both must go with it. The rows of c belong to another session and must stay.
    exec("INSERT INTO api_logs (id, timestamp, provider, model, session_id) VALUES ('l1', 't', 'p', 'm', 'a'), "
         "('l2', 't', 'p', 'm', 'c');"
         "INSERT INTO handover_lineage (target_session_id, source_session_id, source_provider, checkpoint_content) "
         "VALUES ('a', 'x', 'codex', 'cp'), ('y', 'a', 'codex', 'cp'), ('c', 'z', 'codex', 'cp');"
         "INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 'a', 'u', 'x', 't');");
    // The marker is set before the deletion because it is meant to outlast the session, as checked
    // below.
    expect_ok(mark_codex_compaction_failed(*db, "a"));

    expect_ok(delete_session(*db, "a"));
    // Deleting a session that no longer exists is a success, so callers may repeat the call.
    expect_ok(delete_session(*db, "a"));  // already gone
    EXPECT_EQ(query("SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"'b'", "'c'"}));
    EXPECT_EQ(query("SELECT id FROM api_logs"), std::vector<std::string>{"'l2'"});
    EXPECT_EQ(query("SELECT target_session_id FROM handover_lineage"), std::vector<std::string>{"'c'"});
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_messages"), std::vector<std::string>{"0"});
    EXPECT_TRUE(value_of(is_codex_compaction_failed(*db, "a")));

    // All or nothing: a refusal at "b" keeps "c" too.
    exec("CREATE TRIGGER refuse_b BEFORE DELETE ON sessions WHEN old.id = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END");
    // The order matters: c is deleted first, then b is refused. That c and its log l2 are still
    // there shows that the finished part was rolled back as well.
    std::vector<std::string> ids{"c", "b"};
    EXPECT_EQ(error_of(delete_sessions(*db, ids)), "Database error: Delete session failed: refused");
    EXPECT_EQ(query("SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"'b'", "'c'"}));
    EXPECT_EQ(query("SELECT id FROM api_logs"), std::vector<std::string>{"'l2'"});
    // The trigger has to go before the final deletion, which includes b.
    exec("DROP TRIGGER refuse_b");

    EXPECT_EQ(value_of(delete_sessions(*db, {})), 0u);
    // The result counts rows really deleted: the unknown id and the second c add nothing, so four
    // ids give 2.
    std::vector<std::string> mixed{"missing", "c", "b", "c"};
    EXPECT_EQ(value_of(delete_sessions(*db, mixed)), 2u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
}

TEST_F(SessionStore, CompactionMarkerKeepsOneRowWithTheLaterTime) {
    // No session named ghost exists, so the marker table accepts ids without a session row. The
    // old time gives the next call something to replace.
    exec("INSERT INTO codex_compaction_failed (session_id, marked_at) VALUES ('ghost', '2000-01-01T00:00:00+00:00')");
    EXPECT_FALSE(value_of(is_codex_compaction_failed(*db, "other")));
    expect_ok(mark_codex_compaction_failed(*db, "ghost"));
    auto marked = query("SELECT marked_at FROM codex_compaction_failed WHERE session_id = 'ghost'");
    // Marking again updates the existing row; a second row would make this 2. The assertion stops
    // the test before marked[0] is read from an empty result.
    ASSERT_EQ(marked.size(), 1u);
    // Plain text comparison is enough because times written in this layout sort in time order. The
    // inner quotes are there because query returns text values quoted.
    EXPECT_GT(marked[0], "'2000-01-01T00:00:00+00:00'");
    EXPECT_TRUE(marked[0].ends_with("+00:00'"));
}

TEST_F(SessionStore, APoisonedLockIsReported) {
    // The exception leaves the block while g still holds the lock, and that is what poisons it.
    // Catching it here lets the test go on.
    try {
        auto g = db->lock();
        throw std::runtime_error("boom");
    } catch (std::runtime_error const&) {
    }
    // The poisoned lock is returned as an ordinary error result, not thrown, and comes before any
    // question of whether "s" exists.
    EXPECT_EQ(error_of(rename_session(*db, "s", "n")),
              "Database error: Lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace ravel
