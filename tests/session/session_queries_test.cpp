/*
 * Checks what the session queries return for state planted by hand in up to three places: live
 * records, process handles and database rows. Each test fills these through the fixture's helpers
 * and then asks the queries, so a session can exist in one place and be absent from another.
 * Ownership by an orchestration run is one more row, and it turns lookups that worked into
 * refusals. The remaining tests cover the stored marks, the choice of the CLI session id and the
 * exact JSON of a record.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"
#include "session/session_queries.h"
#include "session_listing_fixture.h"

namespace ravel::session {
namespace {

using Ids = std::vector<std::string>;

// Sorts the ids so that a comparison does not depend on the order of the listing. A failed listing
// fails the test inside listed_ids and gives an empty result here.
template <class T>
Ids sorted_ids(std::expected<std::vector<T>, std::string> const& listed) {
    Ids ids = test::listed_ids(listed);
    std::sort(ids.begin(), ids.end());
    return ids;
}

struct SessionQueries : test::SessionListingFixture {};

TEST_F(SessionQueries, ListsLeaveOutTeamWorkersAndOrchestrationSessions) {
    EXPECT_TRUE(sorted_ids(list_sessions(*state)).empty());
    EXPECT_TRUE(sorted_ids(list_live_sessions_inner(*state)).empty());
    EXPECT_TRUE(sorted_ids(list_persisted_sessions(*state)).empty());

    // list_sessions goes by the live record, so "stopped" is in it although its handle no longer
    // runs. list_live_sessions_inner also wants a running handle, and "no-record", a handle
    // without a record, appears in neither.
    hold_live("plain");
    hold_live("stopped");
    hold_live("worker", /*team_bound=*/true);
    hold_live("owned");
    own_by_orchestration("owned");
    publish_handle("plain", true);
    publish_handle("stopped", false);
    publish_handle("worker", true);
    publish_handle("owned", true);
    publish_handle("no-record", true);
    EXPECT_EQ(sorted_ids(list_sessions(*state)), (Ids{"plain", "stopped"}));
    EXPECT_EQ(sorted_ids(list_live_sessions_inner(*state)), (Ids{"plain"}));

    add_session("row-plain", "", "/p", "2025-01-02T00:00:00Z");
    add_session("row-lead", "team_role = 'lead'", "/p", "2025-01-03T00:00:00Z");
    add_session("row-worker", "team_role = 'worker'");
    // This row becomes owned through the orchestration row planted above under the same id, so it
    // must be missing from the persisted list as well.
    add_session("owned");
    auto persisted = list_persisted_sessions(*state);
    ASSERT_TRUE(persisted);
    // Taken in the returned order, since sorted_ids would hide it: the lead's row is dated 3
    // January and the plain one 2 January.
    Ids in_order;
    for (auto const& p : *persisted) in_order.push_back(p.id);
    EXPECT_EQ(in_order, (Ids{"row-lead", "row-plain"}));  // newest first

    // A worker is left out of lists but still answers when asked by name.
    EXPECT_TRUE(get_session(*state, "worker"));
    EXPECT_EQ(check_process_alive(*state, "worker"), true);
}

TEST_F(SessionQueries, SingleSessionLookups) {
    // hold_live returns a reference to the record in the live table, so the model set here is what
    // get_session finds.
    hold_live("s").model = "m";
    publish_handle("s", false);
    auto got = get_session(*state, "s");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->model, std::optional<std::string>("m"));
    EXPECT_EQ(get_session(*state, "missing").error(), "Session not found: missing");
    EXPECT_EQ(check_process_alive(*state, "s"), false);
    // A session that is not known counts as not alive, whereas get_session reports it as an error.
    EXPECT_EQ(check_process_alive(*state, "missing"), false);

    // The session keeps its record and its handle, so only the new ownership row can turn the
    // lookups that succeeded above into refusals.
    own_by_orchestration("s");
    std::string const refusal =
        "An orchestration-owned session cannot be inspected through the generic session "
        "lifecycle; manage or cancel its orchestration run instead";
    EXPECT_EQ(get_session(*state, "s").error(), refusal);
    EXPECT_EQ(check_process_alive(*state, "s").error(), refusal);
    EXPECT_EQ(resolve_durable_cli_session_id(*state, "s").error(), refusal);
    EXPECT_EQ(mark_session_seen(*state, "s", "t").error(),
              "An orchestration-owned session cannot be mutated through the generic session lifecycle; manage or "
              "cancel its orchestration run instead");
}

TEST_F(SessionQueries, DurableCliSessionIdPrefersThisRunsNonBlankId) {
    struct Case {
        char const* name;
        std::optional<std::string> reported;
        std::optional<std::string> stored;  // none: no row
        std::optional<std::string> want;
    };
    // An id made only of spaces counts as blank, but an accepted id comes back with its spaces: "
    // run-id " is not trimmed. When neither source has a usable id the result is an empty
    // optional, not an error.
    Case const cases[] = {
        {"reported wins, untrimmed", " run-id ", "stored", " run-id "},
        {"blank report falls back", "   ", "stored", "stored"},
        {"empty report falls back", "", " stored ", " stored "},
        {"nothing reported", std::nullopt, "stored", "stored"},
        {"blank stored value", std::nullopt, "  ", std::nullopt},
        {"empty stored value", "", "", std::nullopt},
        {"no row", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the id "s", so a row or a reported id left from the case before would
        // decide the next one.
        exec("DELETE FROM sessions");
        state->cli_session_ids.lock()->clear();
        if (c.stored) add_session("s", "cli_session_id = '" + *c.stored + "'");
        if (c.reported) (*state->cli_session_ids.lock())["s"] = *c.reported;
        auto got = resolve_durable_cli_session_id(*state, "s");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.want);
    }
}

TEST_F(SessionQueries, SeenAndFinishedMarksStoreTheTextUnchanged) {
    add_session("s");
    ASSERT_TRUE(mark_session_seen(*state, "s", ""));
    ASSERT_TRUE(mark_session_finished(*state, "s", "not a time"));
    EXPECT_EQ(query("SELECT last_seen_at, last_finished_at FROM sessions"),
              std::vector<std::string>{"''|'not a time'"});
    // There is no row for "ghost", and marking it still counts as success.
    EXPECT_TRUE(mark_session_seen(*state, "ghost", "t"));
    EXPECT_TRUE(mark_session_finished(*state, "ghost", "t"));
}

TEST_F(SessionQueries, SessionInfoJsonKeepsItsKeyOrderAndHidesTheTeamMark) {
    auto& info = hold_live("s", /*team_bound=*/true);
    // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the text expected below.
    info.created_at = SystemTime{} + std::chrono::seconds(1'700'000'000);
    auto got = get_session(*state, "s");
    ASSERT_TRUE(got);
    // The whole text is compared, so a moved or added key fails the test. Optional fields without
    // a value must be written as null, not left out.
    EXPECT_EQ(dump_json(json::write(*got)),
              R"({"id":"s","agent_id":"claude_code","name":"live-s","project_path":"/p","status":"connected",)"
              R"("created_at":"2023-11-14T22:13:20Z","model":null,"icon_index":0,"is_pinned":false,)"
              R"("auto_continue":false,"isolation":"shared","worktree_path":null,"workspace_path":null,)"
              R"("branch":null,"base_tree_sha":null})");
}

}  // namespace
}  // namespace ravel::session
