// The session listing, transcript and crash-recovery commands, driven through
// the headless harness against a database file planted before start-up.
#include <gtest/gtest.h>

#include "core/time_format.h"
#include "blackbox/planted_database.h"
#include "storage/database.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Flattens one key of a list of objects into strings in list order, so a single comparison checks
// both which sessions came back and in what order. The key must be present and hold a string in
// each element, since get throws on null. A null list gives an empty vector.
std::vector<std::string> field_of(Json const& list, std::string const& key) {
    std::vector<std::string> out;
    for (auto const& e : list) out.push_back(e[key].get<std::string>());
    return out;
}

TEST(SessionHistoryCommands, TranscriptsCrashRecoveryAndTheResumeList) {
    TempDir dir;
    fs::create_directories(dir / "data");
    // The close time is taken relative to the clock so that it is older than the one 'crashed'
    // receives when it is acknowledged further down; the expected order crashed, closed rests on
    // that.
    std::string const yesterday = rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(24));
    // The three rows differ in what the commands look at: 'crashed' was open and had activity,
    // 'placeholder' was open but never had any and has no CLI conversation, and 'closed' already
    // carries a close time. The rows must be in place before the harness starts the application.
    plant(dir / "data" / "ravelthorn.db",
          "INSERT INTO sessions (id, name, project_path, status, created_at, agent_id, cli_session_id, had_activity, "
          "was_open) VALUES ('crashed', 'Crashed', '/proj', 'connected', '2026-01-01T00:00:00Z', 'codex', 'cli-c', 1, "
          "1), ('placeholder', 'Never used', '/proj', 'connected', '2026-01-01T00:00:01Z', 'codex', NULL, 0, 1);"
          "INSERT INTO sessions (id, name, project_path, status, created_at, agent_id, cli_session_id, closed_at) "
          "VALUES ('closed', 'Closed', '/proj', 'closed', '2025-12-01T00:00:00Z', 'claude_code', 'cli-b', '" +
              yesterday + "');");
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});

    // Transcripts: the array form of a message is read too; loads come back
    // by sort order with every key written.
    Json messages = Json::array({Json::object({{"id", "m2"},
                                               {"role", "assistant"},
                                               {"content", "the NEEDLE here"},
                                               {"timestamp", "2026-01-02T00:00:00Z"},
                                               {"sortOrder", 2},
                                               {"deliverables", Json::array({{{"path", "a.md"}, {"source", "x"}}})}}),
                                 Json::array({"m1", "user", "hello", "2026-01-01T00:00:00Z", nullptr, 1})});
    // The messages go in out of order, m2 with sort order 2 before m1 with 1, so the load has to
    // sort them. In the array form the values are positional: the fifth, null, is the thinking
    // content and the sixth is the sort order. The two values left off its end come back as 0
    // delegations and null deliverables.
    auto saved = h.call("save_session_messages", {{"sessionId", "closed"}, {"messages", messages}});
    // The key is tested first because reading a missing key also yields null, and is_null alone
    // would accept an error reply.
    EXPECT_TRUE(saved.contains("ok") && saved["ok"].is_null()) << saved.dump();
    auto loaded = h.call("load_session_messages", {{"sessionId", "closed"}});
    // Comparing the dumped text pins the key order and the written-out nulls as well as the
    // values.
    EXPECT_EQ(
        dump_json(loaded["ok"]),
        R"([{"id":"m1","role":"user","content":"hello","timestamp":"2026-01-01T00:00:00Z","thinkingContent":null,)"
        R"("sortOrder":1,"multiAgentDelegations":0,"deliverables":null},)"
        R"({"id":"m2","role":"assistant","content":"the NEEDLE here","timestamp":"2026-01-02T00:00:00Z",)"
        R"("thinkingContent":null,"sortOrder":2,"multiAgentDelegations":0,"deliverables":[{"path":"a.md","source":"x"}]}])");
    // The lower-case query has to find "NEEDLE", so the search ignores case.
    auto found = h.call("search_session_messages", {{"projectPath", "/proj"}, {"query", "needle"}});
    ASSERT_EQ(found["ok"].size(), 1u) << found.dump();
    EXPECT_EQ(found["ok"][0]["messageId"], "m2");
    // An explicit null for multiAgentDelegations is refused, although leaving the key out, as m2
    // does above, gives 0.
    auto bad = h.call("save_session_messages",
                      {{"sessionId", "closed"},
                       {"messages", Json::array({Json::object({{"id", "x"},
                                                               {"role", "r"},
                                                               {"content", "c"},
                                                               {"timestamp", "t"},
                                                               {"sortOrder", 1},
                                                               {"multiAgentDelegations", nullptr}})})}});
    EXPECT_TRUE(
        bad["err"].get<std::string>().starts_with("invalid args `messages` for command `save_session_messages`: "))
        << bad.dump();
    EXPECT_EQ(h.call("load_session_messages", {{"sessionId", "closed"}})["ok"].size(), 2u);  // unchanged

    // The crash list offers the used session only; the placeholder loses its
    // open mark.
    auto crashed = h.call("list_crashed_sessions");
    // The size is asserted because the following lines index the first entry.
    ASSERT_EQ(crashed["ok"].size(), 1u) << crashed.dump();
    EXPECT_EQ(crashed["ok"][0]["session_id"], "crashed");
    // The row was planted without a close time, and the crash list reports its creation time in
    // that place.
    EXPECT_EQ(crashed["ok"][0]["closed_at"], "2026-01-01T00:00:00Z");
    // This counts the keys of an entry, so adding or dropping a field of the reply means changing
    // the number here.
    EXPECT_EQ(crashed["ok"][0].size(), 22u);
    // Still open, it has no close time and is not resumable yet.
    EXPECT_EQ(field_of(h.call("list_recent_sessions", {{"limit", 10}})["ok"], "session_id"),
              (std::vector<std::string>{"closed"}));

    // Acknowledged, it moves to the head of the Resume list and leaves the
    // crash list.
    EXPECT_EQ(h.call("acknowledge_crashed_sessions", {{"sessionIds", Json::array({"crashed"})}})["ok"], nullptr);
    EXPECT_TRUE(h.call("list_crashed_sessions")["ok"].empty());
    auto history = h.call("list_session_history", {{"projectPath", "/proj"}});
    EXPECT_EQ(field_of(history["ok"], "session_id"), (std::vector<std::string>{"crashed", "closed"}));
    EXPECT_TRUE(history["ok"][0]["closed_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(h.call("list_recent_sessions")["err"],
              "invalid args `limit` for command `list_recent_sessions`: command list_recent_sessions missing "
              "required key limit");

    // Names, pins and marks reach the stored rows.
    EXPECT_EQ(h.call("rename_session", {{"sessionId", "closed"}, {"newName", "Renamed"}})["ok"], nullptr);
    EXPECT_EQ(h.call("set_session_pinned", {{"sessionId", "closed"}, {"isPinned", true}})["ok"], nullptr);
    // An unknown id is an error here, not an update that silently touches no row.
    EXPECT_EQ(h.call("set_session_pinned", {{"sessionId", "nope"}, {"isPinned", true}})["err"],
              "Database error: Set session pinned failed: session nope was not found");
    EXPECT_EQ(h.call("mark_session_closed_if_stale", {{"sessionId", "placeholder"}, {"closedAt", "t"}})["ok"], true);
    // This list holds all three planted rows, including the placeholder that the crash list and
    // the history leave out.
    auto persisted = h.call("list_persisted_sessions")["ok"];
    ASSERT_EQ(persisted.size(), 3u) << persisted.dump();
    // Stays null if no row matches, in which case the comparisons below fail instead of reading a
    // wrong row.
    Json closed_row;
    for (auto const& row : persisted)
        if (row["id"] == "closed") closed_row = row;
    EXPECT_EQ(closed_row["name"], "Renamed");
    EXPECT_EQ(closed_row["is_pinned"], true);
    EXPECT_EQ(closed_row["has_stored_messages"], true);

    // The stored row exists, as the list above shows, but get_session and list_sessions know only
    // sessions live in this run, and none was started. The conversation id is still answered from
    // the planted row.
    EXPECT_EQ(h.call("get_session", {{"sessionId", "closed"}})["err"], "Session not found: closed");
    EXPECT_EQ(h.call("check_process_alive", {{"sessionId", "closed"}})["ok"], false);
    EXPECT_EQ(h.call("get_durable_cli_session_id", {{"sessionId", "closed"}})["ok"], "cli-b");
    EXPECT_TRUE(h.call("list_sessions")["ok"].empty());
    EXPECT_EQ(h.call("cleanup_expired_session_logs", {{"retentionDays", 0}})["ok"], 2);
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
