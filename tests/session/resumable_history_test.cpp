/*
 * Checks which closed sessions are offered for resuming, in what order, how many, and with which
 * fields. The fixture writes rows straight into the database, and the tests read them back through
 * list_recent_sessions, which spans projects, and list_session_history, which takes one project
 * path. Both clamp the limit, and owned sessions are filtered out of what the query returned.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "session/resumable_history.h"
#include "session_listing_fixture.h"

namespace ravel::session {
namespace {

using Ids = std::vector<std::string>;

struct ResumableHistory : test::SessionListingFixture {
    /// A closed, used session with a conversation id, closed at the given time.
    void add_resumable(std::string const& id, std::string const& closed_at, std::string const& extra = "",
                       std::string const& project = "/p") {
        add_session(id,
                    "status = 'closed', cli_session_id = 'cli-" + id + "', had_activity = 1, closed_at = '" +
                        closed_at + "'" + (extra.empty() ? "" : ", " + extra),
                    project);
    }
    // Entries share the timestamp 't', so only turn_index can put the headlines in order. The id
    // joins session and turn, so a turn can be added once per session.
    void add_changelog(std::string const& session, int turn) {
        exec(
            "INSERT INTO changelog_entries (id, session_id, timestamp, headline, description, category, "
            "files_changed, turn_index) VALUES ('" +
            session + "-" + std::to_string(turn) + "', '" + session + "', 't', 'turn " + std::to_string(turn) +
            "', '', 'feature', '[]', " + std::to_string(turn) + ")");
    }
};

TEST_F(ResumableHistory, SelectionAndOrder) {
    // Rows are inserted out of time order, so the expected lists prove sorting by closed_at,
    // newest first. Most of the rows to be left out carry the late date 2026-01-04 and would show
    // up at the front if they slipped through.
    add_resumable("old", "2026-01-01T00:00:00Z");
    add_resumable("new", "2026-01-03T00:00:00Z");
    // An empty conversation id still counts as present; the NULL in "no-token" below does not.
    add_resumable("empty-token", "2026-01-02T00:00:00Z", "cli_session_id = ''");
    add_resumable("lead", "2026-01-02T12:00:00Z", "team_role = 'lead'");
    add_resumable("worker", "2026-01-04T00:00:00Z", "team_role = 'worker'");
    add_resumable("owned", "2026-01-04T00:00:00Z");
    own_by_orchestration("owned");
    add_resumable("unused", "2026-01-04T00:00:00Z", "had_activity = 0");
    add_resumable("no-token", "2026-01-04T00:00:00Z", "cli_session_id = NULL");
    add_resumable("other-project", "2026-01-04T00:00:00Z", "", "/q");
    // Used through its transcript alone.
    add_resumable("transcript", "2025-12-31T00:00:00Z", "had_activity = 0");
    exec(
        "INSERT INTO session_messages (id, session_id, role, content, timestamp) VALUES ('m', 'transcript', 'user', "
        "'x', 't')");
    // Still open without a close time: the crash list offers it.
    add_session("crashed", "status = 'connected', was_open = 1, cli_session_id = 'c', had_activity = 1");

    EXPECT_EQ(test::listed_ids(list_recent_sessions(*state, 100)),
              (Ids{"other-project", "new", "lead", "empty-token", "old", "transcript"}));
    EXPECT_EQ(test::listed_ids(list_session_history(*state, "/p", std::nullopt)),
              (Ids{"new", "lead", "empty-token", "old", "transcript"}));
    // The project path is compared as it stands, so a trailing slash matches no row.
    EXPECT_TRUE(test::listed_ids(list_session_history(*state, "/p/", std::nullopt)).empty());
}

TEST_F(ResumableHistory, LimitsAreClampedAndDefaultTo20ForAProject) {
    for (int i = 0; i < 25; ++i) add_resumable(fmt::format("s{:02}", i), fmt::format("2026-01-01T00:00:{:02}Z", i));
    struct Case {
        std::optional<std::int32_t> limit;
        std::size_t recent;
        std::size_t project;
    };
    // 0 and -7 are raised to 1. 1000 is cut to 100, which 25 rows cannot show, hence the direct
    // clamp check at the end. The 0 in the last row is not used, since list_recent_sessions is
    // called only when there is a limit.
    Case const cases[] = {{0, 1, 1}, {-7, 1, 1}, {3, 3, 3}, {1000, 25, 25}, {std::nullopt, 0, 20}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.limit.value_or(-999));
        if (c.limit) {
            EXPECT_EQ(test::listed_ids(list_recent_sessions(*state, *c.limit)).size(), c.recent);
        }
        EXPECT_EQ(test::listed_ids(list_session_history(*state, "/p", c.limit)).size(), c.project);
    }
    EXPECT_EQ(clamp_history_limit(1000), 100);
}

TEST_F(ResumableHistory, AnEntryCarriesTheRowAndFiveNewestHeadlines) {
    add_resumable("s", "2026-01-01T00:00:00Z",
                  "model = 'm', icon_index = 4, goal_summary = 'g', is_pinned = 1, isolation = 'worktree', "
                  "worktree_path = '/w', branch = 'b', team_role = 'lead', last_seen_at = 'seen'");
    // Six entries against a cap of five: the headlines run from turn 6 down to turn 2, while
    // changelog_entry_count still reports 6.
    for (int turn = 1; turn <= 6; ++turn) add_changelog("s", turn);
    auto listed = list_recent_sessions(*state, 10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Comparing the whole text also pins the field order and that unset values are written as null
    // instead of being left out.
    EXPECT_EQ(dump_json(json::write(listed->front())),
              R"({"session_id":"s","name":"name-s","project_path":"/p","model":"m",)"
              R"("closed_at":"2026-01-01T00:00:00Z","cli_session_id":"cli-s","icon_index":4,)"
              R"("recent_headlines":["turn 6","turn 5","turn 4","turn 3","turn 2"],"changelog_entry_count":6,)"
              R"("has_stored_messages":false,"agent_id":"claude_code","goal_summary":"g","goal_pinned":false,)"
              R"("is_pinned":true,"auto_continue":false,"last_finished_at":null,"last_seen_at":"seen",)"
              R"("isolation":"worktree","worktree_path":"/w","branch":"b","base_tree_sha":null,"team_role":"lead"})");
}

// The limit is applied by the database before the generic filter, so owned
// sessions take places in the answer.
TEST_F(ResumableHistory, TheFilterRunsAfterTheLimit) {
    add_resumable("owned", "2026-01-02T00:00:00Z");
    add_resumable("mine", "2026-01-01T00:00:00Z");
    own_by_orchestration("owned");
    // With limit 1 the query returns just "owned", the newer row, and the filter then empties the
    // list. With limit 2 it returns both and "mine" remains, so an answer can be shorter than the
    // limit although more sessions exist.
    EXPECT_TRUE(test::listed_ids(list_recent_sessions(*state, 1)).empty());
    EXPECT_EQ(test::listed_ids(list_recent_sessions(*state, 2)), Ids{"mine"});
}

}  // namespace
}  // namespace ravel::session
