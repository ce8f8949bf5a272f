/*
 * Exercises the life of a session transcript: replacing it, loading it in order, searching it,
 * cutting snippets from it and expiring it. The fixture's helpers call the storage functions and
 * reduce the rows to message ids, so one comparison covers both membership and order. A session
 * row has to exist before messages are saved under it, which is why tests call add_session first.
 * Search looks at closed sessions, so its tests also set the status.
 */
#include <gtest/gtest.h>

#include "json/record.h"
#include "storage/session_messages.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::expect_ok;
using test::value_of;
using Ids = std::vector<std::string>;

// Leaves session_id unset because the save supplies it. Messages built with the default sort_order
// all share position 0, so tests that check order pass their own.
SessionMessageRow message(std::string id, std::string content, int sort_order = 0, std::string timestamp = "t") {
    SessionMessageRow m;
    m.id = std::move(id);
    m.role = "user";
    m.content = std::move(content);
    m.timestamp = std::move(timestamp);
    m.sort_order = sort_order;
    return m;
}

struct SessionMessages : test::StoreFixture {
    Result<void> save(std::string const& session, std::vector<SessionMessageRow> const& messages) {
        return save_session_messages(*db, session, messages);
    }
    Ids load_ids(std::string const& session) {
        Ids out;
        for (auto const& m : value_of(load_session_messages(*db, session))) out.push_back(m.id);
        return out;
    }
    // The default project "/p" is the one add_session gives a session when no project is passed.
    Ids search_ids(std::string const& query, std::string const& project = "/p", int limit = 100) {
        Ids out;
        for (auto const& h : value_of(search_session_messages(*db, project, query, limit))) out.push_back(h.message_id);
        return out;
    }
};

TEST_F(SessionMessages, SaveReplacesTheTranscriptAndLoadKeepsDisplayOrder) {
    add_session("s");
    // Position 2 although it is saved first: the load must return m2 (1), m1 (2), m3 (3), which
    // insertion order would not give.
    SessionMessageRow full = message("m1", "first", 2);
    full.session_id = "ignored";  // rows are stored under the session being saved
    full.thinking_content = "hmm";
    full.multi_agent_delegations = 3;
    full.deliverables = R"(["a.md"])";
    expect_ok(save("s", {full, message("m2", "second", 1), message("m3", "third", 3)}));
    EXPECT_EQ(load_ids("s"), (Ids{"m2", "m1", "m3"}));
    auto loaded = value_of(load_session_messages(*db, "s"));
    // The loaded row carries the id of the session it was saved under, so the expected row is
    // changed to match before whole rows are compared. Index 1 is m1, second by position.
    full.session_id = "s";
    EXPECT_EQ(loaded.at(1), full);

    expect_ok(save("s", {message("m4", "only")}));
    EXPECT_EQ(load_ids("s"), (Ids{"m4"}));
    EXPECT_TRUE(value_of(session_has_messages(*db, "s")));

    // Saving an empty list is how a transcript is cleared; the session itself stays.
    expect_ok(save("s", {}));
    EXPECT_TRUE(load_ids("s").empty());
    EXPECT_FALSE(value_of(session_has_messages(*db, "s")));
    EXPECT_FALSE(value_of(session_has_messages(*db, "no-such-session")));
    EXPECT_TRUE(load_ids("no-such-session").empty());

    // Two messages with one id in a single save: the later one stays.
    expect_ok(save("s", {message("dup", "earlier", 1), message("dup", "later", 2)}));
    auto dup = value_of(load_session_messages(*db, "s"));
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].content, "later");
}

// A message id stored under another session is refused: the save changes
// nothing, the other session keeps its message and the saving session keeps
// its previous transcript.
TEST_F(SessionMessages, AnIdOfAnotherSessionIsRefusedAndNothingIsApplied) {
    add_session("a");
    add_session("b");
    expect_ok(save("a", {message("shared-id", "belongs to a")}));
    expect_ok(save("b", {message("b1", "old b")}));

    // The acceptable b2 comes first, so its absence afterwards, together with the return of b1,
    // shows that both the removal of the old transcript and the earlier insert are undone.
    EXPECT_EQ(error_of(save("b", {message("b2", "new"), message("shared-id", "taken over")})),
              "Database error: Insert message failed: message shared-id belongs to another session");
    EXPECT_EQ(load_ids("a"), (Ids{"shared-id"}));
    EXPECT_EQ(value_of(load_session_messages(*db, "a")).at(0).content, "belongs to a");
    EXPECT_EQ(load_ids("b"), (Ids{"b1"}));
}

TEST_F(SessionMessages, ASaveForAMissingSessionFailsOnTheForeignKey) {
    EXPECT_EQ(error_of(save("ghost", {message("m", "x")})),
              "Database error: Insert message failed: FOREIGN KEY constraint failed");
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_messages"), Ids{"0"});
    // With no message to insert, the foreign key is never tested, so an empty save succeeds even
    // for an unknown session.
    expect_ok(save("ghost", {}));
}

TEST_F(SessionMessages, SearchMatchesTheQueryLiterally) {
    add_session("s", "status = 'closed'");
    struct Stored {
        char const* id;
        char const* content;
    };
    // The texts hold the LIKE wildcards and the escape character. "50% off" is a near miss: as an
    // unescaped pattern, 50%_off would match it too, with _ standing for the space.
    Stored const stored[] = {
        {"pct", "100% done"},       {"under", "snake_case"},  {"back", R"(C:\dir)"},
        {"sale", "50%_off today"},  {"near", "50% off"},      {"plain", "hello world"},
        {"accent", "école"},        {"none", "nothing here"},
    };
    std::vector<SessionMessageRow> rows;
    int i = 0;
    for (auto const& s : stored) {
        // The index becomes the last digit of the timestamp, so later entries are newer and
        // results come back in reverse table order. This works for up to ten entries; an eleventh
        // would make a malformed time that sorts wrongly.
        rows.push_back(message(s.id, s.content, i, "2025-01-01T00:00:0" + std::to_string(i)));
        ++i;
    }
    expect_ok(save("s", rows));

    struct Case {
        std::string query;
        Ids want;  // newest first
    };
    // Case is folded for ASCII letters alone: HELLO finds "hello world", but ÉCOLE doesn't find
    // "école". The empty query matches all eight messages.
    Case const cases[] = {
        {"%", {"near", "sale", "pct"}},
        {"_", {"sale", "under"}},
        {"\\", {"back"}},
        {"50%_off", {"sale"}},
        {"HELLO", {"plain"}},
        {"ÉCOLE", {}},
        {"école", {"accent"}},
        {"", {"none", "accent", "plain", "near", "sale", "back", "under", "pct"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(search_ids(c.query), c.want);
    }
    // The limit cuts after sorting, so the two newest remain.
    EXPECT_EQ(search_ids("", "/p", 2), (Ids{"none", "accent"}));
    // Backslash, percent and underscore each gain a backslash in front, so the five input
    // characters become eight. Leaving the backslash itself unescaped would let user text change
    // the meaning of what follows it.
    EXPECT_EQ(escape_like_query(R"(a\%_b)"), R"(a\\\%\_b)");
}

TEST_F(SessionMessages, SearchCoversOnlyClosedSessionsOfTheExactProject) {
    // The two sessions that must not be found each differ from the first in one respect: status,
    // or a trailing slash in the project path, which is compared as plain text.
    add_session("closed", "status = 'closed'");
    add_session("connected", "status = 'connected'");
    add_session("other", "status = 'closed'", "/p/");
    expect_ok(save("closed", {message("c", "needle")}));
    expect_ok(save("connected", {message("x", "needle")}));
    expect_ok(save("other", {message("o", "needle")}));
    auto hits = value_of(search_session_messages(*db, "/p", "needle", 100));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(dump_json(json::write(hits[0])),
              R"({"sessionId":"closed","sessionName":"name-closed","messageId":"c","role":"user",)"
              R"("contentSnippet":"needle","timestamp":"t"})");
}

TEST(MessageSnippet, CutsAt200BytesOnACharacterBoundary) {
    std::string const a199(199, 'a');
    struct Case {
        char const* name;
        std::string content;
        std::string want;
    };
    // The limit counts bytes, and the dots come on top of it, so a result can be 203 bytes long.
    // With 199 letters, the two bytes of é would fill 200 and 201; the cut moves back to 199
    // rather than split it. With 198 letters é ends exactly at 200 and stays.
    Case const cases[] = {
        {"200 bytes whole", std::string(200, 'a'), std::string(200, 'a')},
        {"201 bytes cut", std::string(201, 'a'), std::string(200, 'a') + "..."},
        {"two-byte character across the boundary", a199 + "é" + "z", a199 + "..."},
        {"two-byte character ending at the boundary", std::string(198, 'a') + "é" + "z",
         std::string(198, 'a') + "é" + "..."},
        {"four-byte character across the boundary", std::string(198, 'a') + "😀", std::string(198, 'a') + "..."},
        {"short multibyte", "😀é", "😀é"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_snippet(c.content), c.want);
    }
}

TEST_F(SessionMessages, RetentionDeletesTheMessagesOfSessionsClosedBeforeTheCutoff) {
    using namespace std::chrono;
    // A fixed time keeps the test independent of the clock. Thirty days back gives the cutoff
    // 2025-03-01 at 12:00 UTC.
    SystemTime const now = sys_days{2025y / March / 31} + 12h;  // whole seconds
    // Close times in the form the application writes them.
    auto days_ago = [&](int d, milliseconds extra = 0ms) { return rfc3339_millis_utc(now - days(d) - extra); };
    struct Session {
        char const* id;
        std::optional<std::string> closed_at;
    };
    Session const sessions[] = {
        {"older", days_ago(30, 1s)},            // before the 30-day cutoff
        {"a-moment-older", days_ago(30, 1ms)},  // in the second before it
        {"at-cutoff", days_ago(30)},            // not earlier than the cutoff
        {"recent", days_ago(2)},
        {"open", std::nullopt},  // never closed: kept under any retention
    };
    for (auto const& s : sessions) {
        add_session(s.id, s.closed_at ? "closed_at = '" + *s.closed_at + "'" : "");
        // Ids start with the session id because a message id can't be used by two sessions.
        expect_ok(save(s.id, {message(std::string(s.id) + "-1", "x"), message(std::string(s.id) + "-2", "y")}));
    }
    // Two sessions of two messages each lie before the cutoff. The result counts messages, not
    // sessions.
    EXPECT_EQ(value_of(delete_expired_session_messages(*db, 30, now)), 4u);
    EXPECT_TRUE(load_ids("older").empty());
    EXPECT_TRUE(load_ids("a-moment-older").empty());
    EXPECT_EQ(load_ids("at-cutoff").size(), 2u);
    // This puts the cutoff millions of years back; the call must still succeed and delete nothing.
    EXPECT_EQ(value_of(delete_expired_session_messages(*db, std::numeric_limits<std::uint32_t>::max(), now)), 0u);
    // Zero days moves the cutoff to now, so "at-cutoff" and "recent" lose two messages each.
    // "open" has no close time to compare.
    EXPECT_EQ(value_of(delete_expired_session_messages(*db, 0, now)), 4u);
    EXPECT_EQ(load_ids("open").size(), 2u);
    // Retention removes messages and leaves all five session rows.
    EXPECT_EQ(query("SELECT COUNT(*) FROM sessions"), Ids{"5"});
}

}  // namespace
}  // namespace ravel
