/*
 * Runs the goal and digest writes of a session against the fixture's database and reads the
 * results back. The goal test walks one row through changing pin states, so each step builds on
 * the one before it. The digest test replaces a row, then checks that a digest can't exist without
 * its session.
 */
#include <gtest/gtest.h>

#include "storage/session_digests.h"
#include "store_fixture.h"

namespace ravel {
namespace {

using test::error_of;
using test::expect_ok;
using test::value_of;

struct SessionDigests : test::StoreFixture {};

TEST_F(SessionDigests, PinnedGoalsAreLeftToExplicitSets) {
    add_session("s");
    EXPECT_EQ(value_of(get_session_goal(*db, "s")), std::nullopt);
    EXPECT_TRUE(value_of(refine_session_goal_if_unpinned(*db, "s", "auto")));
    EXPECT_EQ(value_of(get_session_goal(*db, "s")), std::optional<std::string>("auto"));

    // An explicit set writes goal and pin together; with the pin on, refinement returns false and
    // changes nothing.
    expect_ok(update_session_goal(*db, "s", "mine", true));
    EXPECT_FALSE(value_of(refine_session_goal_if_unpinned(*db, "s", "auto again")));
    EXPECT_EQ(value_of(get_session_goal(*db, "s")), std::optional<std::string>("mine"));

    // Pinned without a goal: refinement may not fill it.
    expect_ok(update_session_goal(*db, "s", std::nullopt, true));
    EXPECT_FALSE(value_of(refine_session_goal_if_unpinned(*db, "s", "auto")));
    EXPECT_EQ(value_of(get_session_goal(*db, "s")), std::nullopt);

    expect_ok(update_session_goal(*db, "s", "mine", false));
    EXPECT_TRUE(value_of(refine_session_goal_if_unpinned(*db, "s", std::nullopt)));
    EXPECT_EQ(value_of(get_session_goal(*db, "s")), std::nullopt);

    // The explicit set succeeds for an unknown session but creates no row, so the calls after it
    // find nothing.
    expect_ok(update_session_goal(*db, "ghost", "g", true));
    EXPECT_FALSE(value_of(refine_session_goal_if_unpinned(*db, "ghost", "g")));
    EXPECT_EQ(value_of(get_session_goal(*db, "ghost")), std::nullopt);
}

TEST_F(SessionDigests, TheLastDigestWriteWins) {
    add_session("s");
    EXPECT_EQ(value_of(get_session_digest(*db, "s")), std::nullopt);
    expect_ok(upsert_session_digest(*db, "s", "newer", "t2", 9));
    // Neither the earlier time nor the smaller number holds this write back: t1 and 4 replace t2
    // and 9.
    expect_ok(upsert_session_digest(*db, "s", "older", "t1", 4));
    EXPECT_EQ(value_of(get_session_digest(*db, "s")), (SessionDigestRow{"s", "older", "t1", 4}));
    EXPECT_EQ(error_of(upsert_session_digest(*db, "ghost", "d", "t", 0)),
              "Database error: Upsert session digest failed: FOREIGN KEY constraint failed");
    // Deleting the session takes its digest along.
    exec("DELETE FROM sessions");
    EXPECT_EQ(query("SELECT COUNT(*) FROM session_digests"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace ravel
