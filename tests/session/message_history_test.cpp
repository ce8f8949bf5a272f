/*
 * Exercises session transcripts in layers: the JSON form of a message payload, the conversion
 * between payload and database row, then saving, loading, searching and cleanup on the fixture's
 * state. The first three tests work on plain values, while the later ones add session rows before
 * they save, because a non-empty save for an unknown session is refused. Outcomes are read back
 * through a following load, a direct query, the exact error text or captured log lines, so wording
 * and message counts are pinned as well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"
#include "session/message_history.h"
#include "session_listing_fixture.h"

namespace ravel::session {
namespace {

using test::LogCapture;

struct MessageHistory : test::SessionListingFixture {
    // Role and timestamp are fixed, so tests differ only in what they pass in. The search test
    // spells out both fixed values in its expected JSON, so changing them here breaks it.
    static SessionMessagePayload message(std::string id, std::int32_t sort_order, std::string content = "text") {
        SessionMessagePayload m;
        m.id = std::move(id);
        m.role = "user";
        m.content = std::move(content);
        m.timestamp = "2026-01-01T00:00:00Z";
        m.sort_order = sort_order;
        return m;
    }
    // Keeps the ids in the order the load returned them and does not sort, so callers can check
    // ordering. A failed load records a test failure and gives an empty list, so a caller
    // expecting no ids cannot pass on an error.
    std::vector<std::string> ids_loaded(std::string const& session) {
        std::vector<std::string> ids;
        auto loaded = load_session_messages(*state, session);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        if (loaded)
            for (auto const& m : *loaded) ids.push_back(m.id);
        return ids;
    }
};

TEST(SessionMessagePayloadJson, ReadingRules) {
    struct Case {
        char const* name;
        char const* json;
        bool ok;
        // Rows that omit this expect 0, which is what a payload without the key or array position
        // must yield.
        std::int32_t delegations = 0;
    };
    // 2147483648 is one above the largest signed 32-bit value, so the read must fail instead of
    // wrapping. In the array form position decides meaning: ["a","r","c","t",null,1] ends at the
    // sort order and leaves delegations at 0, while the row that stops after null is one value
    // short and refused.
    Case const cases[] = {
        {"object with the required keys", R"({"id":"a","role":"r","content":"c","timestamp":"t","sortOrder":1})", true},
        {"unknown keys are ignored",
         R"({"id":"a","role":"r","content":"c","timestamp":"t","sortOrder":1,"extra":[1],"sessionId":"x"})", true},
        {"delegations given",
         R"({"id":"a","role":"r","content":"c","timestamp":"t","sortOrder":1,"multiAgentDelegations":4})", true, 4},
        {"null delegations are refused",
         R"({"id":"a","role":"r","content":"c","timestamp":"t","sortOrder":1,"multiAgentDelegations":null})", false},
        {"sort order outside 32 bits", R"({"id":"a","role":"r","content":"c","timestamp":"t","sortOrder":2147483648})",
         false},
        {"missing sort order", R"({"id":"a","role":"r","content":"c","timestamp":"t"})", false},
        {"content of the wrong type", R"({"id":"a","role":"r","content":1,"timestamp":"t","sortOrder":1})", false},
        {"array without the last two values", R"(["a","r","c","t",null,1])", true},
        {"full array", R"(["a","r","c","t","think",1,2,[["p","s"]]])", true, 2},
        {"array too short for the sort order", R"(["a","r","c","t",null])", false},
        {"deliverable without a source",
         R"({"id":"a","role":"r","content":"c","timestamp":"t","sortOrder":1,"deliverables":[{"path":"p"}]})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json(c.json);
        // Every row must be well-formed JSON, so that an expected refusal comes from the typed
        // read and not from the parser.
        ASSERT_TRUE(parsed);
        auto read = json::read<SessionMessagePayload>(*parsed);
        // This can fail either way round, so the error text is taken only when there is no value
        // to hold.
        ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(read->multi_agent_delegations, c.delegations);
        }
    }
}

// The comparison is on the dumped text, so key order counts, and absent optionals must appear as
// null instead of being left out.
TEST(SessionMessagePayloadJson, WritesEveryKeyInOrder) {
    // Filled by position: 3 is the sort order and the 0 after it the delegation count.
    SessionMessagePayload m{"a", "assistant", "c", "t", std::nullopt, 3, 0, std::nullopt};
    EXPECT_EQ(dump_json(json::write(m)),
              R"({"id":"a","role":"assistant","content":"c","timestamp":"t","thinkingContent":null,"sortOrder":3,)"
              R"("multiAgentDelegations":0,"deliverables":null})");
    m.deliverables = std::vector<DeliverableRecord>{{"out/x.md", "agent"}};
    m.thinking_content = "hm";
    EXPECT_EQ(dump_json(json::write(m)),
              R"({"id":"a","role":"assistant","content":"c","timestamp":"t","thinkingContent":"hm","sortOrder":3,)"
              R"("multiAgentDelegations":0,"deliverables":[{"path":"out/x.md","source":"agent"}]})");
}

TEST(SessionMessageRows, DeliverablesTextBothWays) {
    // The optional holds an empty list here, which differs from nullopt and lets the push_back
    // below go through it.
    SessionMessagePayload m{"a", "r", "c", "t", std::nullopt, 0, 0, std::vector<DeliverableRecord>{}};
    EXPECT_EQ(message_row_from_payload(m, "s").deliverables, std::nullopt);  // an empty list is stored as NULL
    m.deliverables->push_back({"a.txt", "tool"});
    auto row = message_row_from_payload(m, "s");
    EXPECT_EQ(row.session_id, "s");
    EXPECT_EQ(row.deliverables, std::optional<std::string>(R"([{"path":"a.txt","source":"tool"}])"));
    // The session id exists only in the row, so the round trip compares everything the payload
    // itself carries.
    EXPECT_EQ(message_payload_from_row(row), m);

    struct Case {
        char const* stored;
        bool readable;
    };
    // Stored text that cannot be read as a list of deliverables gives a payload without them, not
    // an error. "[]" reads back as a present but empty list, although saving an empty list stores
    // NULL. Entries may be objects or positional arrays, as in [["a","b"]].
    Case const cases[] = {{"[]", true},
                          {"not json", false},
                          {R"({"path":"a","source":"b"})", false},
                          {R"([{"path":"a"}])", false},
                          {R"([["a","b"]])", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        row.deliverables = c.stored;
        EXPECT_EQ(message_payload_from_row(row).deliverables.has_value(), c.readable);
    }
}

TEST_F(MessageHistory, SaveReplacesTheTranscriptAndLoadOrdersBySortOrder) {
    add_session("s");
    LogCapture logs;
    // Passed in as 3, 1, 2, so the sorted result below cannot come from insertion order.
    ASSERT_TRUE(save_session_messages(*state, "s", {message("m3", 3), message("m1", 1), message("m2", 2)}));
    EXPECT_EQ(ids_loaded("s"), (std::vector<std::string>{"m1", "m2", "m3"}));

    // A repeated id keeps the later message; both are counted as received.
    ASSERT_TRUE(save_session_messages(*state, "s", {message("d", 1, "first"), message("d", 2, "second")}));
    auto loaded = load_session_messages(*state, "s");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].content, "second");

    // An empty save is still a replacement: it removes the row left by the previous save.
    ASSERT_TRUE(save_session_messages(*state, "s", {}));
    EXPECT_TRUE(ids_loaded("s").empty());
    // The capture began before the first save. The line with 2 must come from the repeated id, as
    // the other saves passed 3 and 0 messages; it reports Ok(true) with one row left, and the
    // empty save reports Ok(false).
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "info [save_session_messages] Saved 2 messages for session s — verified in DB: Ok(true)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "info [save_session_messages] Saved 0 messages for session s — verified in DB: Ok(false)"),
              lines.end());
    // Without stored rows a load is empty, whether or not the session exists.
    EXPECT_TRUE(ids_loaded("no-such-session").empty());
}

// A message id held by another session refuses the whole save: neither
// transcript changes.
TEST_F(MessageHistory, AnIdOfAnotherSessionIsRefused) {
    add_session("a");
    add_session("b");
    ASSERT_TRUE(save_session_messages(*state, "a", {message("shared", 1)}));
    ASSERT_TRUE(save_session_messages(*state, "b", {message("b1", 1)}));
    LogCapture logs;
    // The acceptable message b2 comes before the colliding one, so a save that was not undone as a
    // whole would show up as b2 in the transcript of b, or as b1 missing.
    auto saved = save_session_messages(*state, "b", {message("b2", 1), message("shared", 2)});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Database error: Insert message failed: message shared belongs to another session");
    // The log line repeats the returned error and counts both messages passed in, including b2.
    EXPECT_EQ(logs.lines().back(),
              "error [save_session_messages] FAILED to save 2 messages for session b: " + saved.error());
    EXPECT_EQ(ids_loaded("a"), std::vector<std::string>{"shared"});
    EXPECT_EQ(ids_loaded("b"), std::vector<std::string>{"b1"});

    // A session without a row cannot take messages (an empty save is fine).
    EXPECT_EQ(save_session_messages(*state, "ghost", {message("g", 1)})
                  .error()
                  .rfind("Database error: Insert message failed: ", 0),
              0u);
    EXPECT_TRUE(save_session_messages(*state, "ghost", {}));
}

TEST_F(MessageHistory, OrchestrationOwnedTranscriptsAreNeitherSavedNorLoadedNorFound) {
    add_session("owned", "status = 'closed'");
    add_session("mine", "status = 'closed'");
    // Both saves must precede own_by_orchestration, since saving to an owned session is refused.
    // The owned row then exists and contains the search word, so its absence from the hits is due
    // to ownership.
    ASSERT_TRUE(save_session_messages(*state, "owned", {message("o1", 1, "needle one")}));
    ASSERT_TRUE(save_session_messages(*state, "mine", {message("m1", 1, "needle two")}));
    own_by_orchestration("owned");

    std::string const refusal =
        "An orchestration-owned session cannot be {} through the generic session lifecycle; "
        "manage or cancel its orchestration run instead";
    // Fills the placeholder in a copy, because the template is used for two verbs.
    auto with_verb = [&](std::string const& verb) {
        std::string s = refusal;
        return s.replace(s.find("{}"), 2, verb);
    };
    // Even an empty save is refused. The count below shows that it did not clear the stored row
    // either.
    EXPECT_EQ(save_session_messages(*state, "owned", {}).error(), with_verb("persisted to history"));
    EXPECT_EQ(load_session_messages(*state, "owned").error(), with_verb("loaded from history"));
    // Counted with SQL, as the load function refuses this session.
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_messages WHERE session_id = 'owned'"), std::vector<std::string>{"1"});

    // The query is upper case and the stored text lower case, so a hit also shows that case is
    // ignored.
    auto hits = search_session_messages(*state, "/p", "NEEDLE");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(dump_json(json::write((*hits)[0])),
              R"({"sessionId":"mine","sessionName":"name-mine","messageId":"m1","role":"user",)"
              R"("contentSnippet":"needle two","timestamp":"2026-01-01T00:00:00Z"})");
}

TEST_F(MessageHistory, CleanupDeletesTheTranscriptsOfSessionsClosedBeforeTheCutoff) {
    add_session("closed", "status = 'closed', closed_at = '2020-01-01T00:00:00+00:00'");
    add_session("open");
    ASSERT_TRUE(save_session_messages(*state, "closed", {message("c1", 1), message("c2", 2)}));
    ASSERT_TRUE(save_session_messages(*state, "open", {message("o1", 1)}));
    // 99 stands for a failed call, as it equals none of the expected counts.
    EXPECT_EQ(cleanup_expired_session_logs(*state, 100000).value_or(99), 0u);
    // The result counts deleted messages, not sessions: one closed session held c1 and c2, which
    // gives 2.
    EXPECT_EQ(cleanup_expired_session_logs(*state, 0).value_or(99), 2u);
    EXPECT_EQ(ids_loaded("open"), std::vector<std::string>{"o1"});
    // A retention reaching before the clock's range deletes nothing.
    EXPECT_EQ(cleanup_expired_session_logs(*state, 4294967295u).value_or(99), 0u);
}

}  // namespace
}  // namespace ravel::session
