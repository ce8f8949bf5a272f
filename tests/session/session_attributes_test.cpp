/*
 * Checks the operations that change a session's name, goal, pin and auto-continue flag, comparing
 * the stored row with the live record where there is one. The row is read back as a single string,
 * so a change to a column that should have stayed alone shows up too. Rename and goal changes
 * accept an unknown session without an error, while pin and auto-continue need a stored row.
 * Refusals are turned into text through a common Outcome type, which lets operations with
 * different return types share one table.
 */
#include <gtest/gtest.h>

#include <functional>

#include "session/session_attributes.h"
#include "session/session_lifecycle.h"
#include "session_listing_fixture.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {
namespace {

using Outcome = std::expected<void, std::string>;

// Drops the value and keeps the error, so the refine call, which returns a bool, fits beside calls
// that return nothing.
template <class T>
Outcome as_outcome(std::expected<T, std::string> const& r) {
    if (r) return {};
    return std::unexpected(r.error());
}

// A call that succeeds by mistake shows up as "<ok>" in the comparison, and error() is never read
// from a success.
std::string error_or_ok(Outcome const& r) { return r ? std::string("<ok>") : r.error(); }

struct SessionAttributes : test::SessionListingFixture {
    // Yields the columns joined by '|', with text in quotes and NULL bare. 'name-s'|NULL|0|1|1 is
    // a session without a goal that is pinned and auto-continues.
    std::vector<std::string> row(std::string const& id) {
        return query("SELECT name, goal_summary, goal_pinned, is_pinned, auto_continue FROM sessions WHERE id = '" +
                     id + "'");
    }
};

// Only the ends are trimmed: "a  b" keeps both inner blanks. The no-break space U+00A0 and the em
// space U+2003 count as blank as well.
TEST(GoalSummary, IsTrimmedAndBlankMeansNone) {
    std::pair<std::optional<std::string>, std::optional<std::string>> const cases[] = {
        {std::nullopt, std::nullopt},    {"", std::nullopt}, {" \t\n\u00a0", std::nullopt},
        {"  ship it \u2003", "ship it"}, {"a  b", "a  b"},
    };
    for (auto const& [in, want] : cases) {
        SCOPED_TRACE(in.value_or("<none>"));
        EXPECT_EQ(normalize_goal_summary(in), want);
    }
}

TEST_F(SessionAttributes, EveryCommandRefusesAnOrchestrationOwnedSession) {
    add_session("o");
    own_by_orchestration("o");
    hold_live("o");
    // Taken after the ownership is set up, so the later comparison covers just the five refused
    // calls.
    auto const before = row("o");
    struct Case {
        // The verb goes into the expected message; the goal commands are refused as "renamed",
        // like the rename itself.
        char const* verb;
        std::function<Outcome()> call;
    };
    Case const cases[] = {
        {"renamed", [&] { return rename_session(*state, "o", "x"); }},
        {"renamed", [&] { return set_session_goal(*state, "o", "g", true); }},
        {"renamed", [&] { return as_outcome(refine_session_goal_if_unpinned(*state, "o", "g")); }},
        {"pinned", [&] { return set_session_pinned(*state, "o", true); }},
        {"mutated", [&] { return set_session_auto_continue(*state, "o", true); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.verb);
        EXPECT_EQ(error_or_ok(c.call()), std::string("An orchestration-owned session cannot be ") + c.verb +
                                             " through the generic session lifecycle; manage or cancel its "
                                             "orchestration run instead");
    }
    EXPECT_EQ(row("o"), before);
    EXPECT_EQ(live("o")->name, "live-o");
}

TEST_F(SessionAttributes, RenameWritesTheLiveRecordAndTheRow) {
    add_session("s");
    hold_live("s");
    // An empty name is valid and is stored as '' and not as NULL.
    ASSERT_TRUE(rename_session(*state, "s", ""));
    EXPECT_EQ(live("s")->name, "");
    EXPECT_EQ(row("s"), std::vector<std::string>{"''|NULL|0|0|0"});
    // Neither a row nor a live record: nothing to change, no error.
    EXPECT_TRUE(rename_session(*state, "ghost", "n"));
}

TEST_F(SessionAttributes, APinnedGoalIsNotRefined) {
    add_session("s");
    ASSERT_TRUE(set_session_goal(*state, "s", "  first  ", true));
    EXPECT_EQ(row("s"), std::vector<std::string>{"'name-s'|'first'|1|0|0"});
    // A pinned goal makes refine succeed with false, which means nothing was written; it is not an
    // error.
    EXPECT_EQ(refine_session_goal_if_unpinned(*state, "s", "second"), false);
    EXPECT_EQ(row("s"), std::vector<std::string>{"'name-s'|'first'|1|0|0"});

    // The same text with the pin taken off is enough to let refine work again.
    ASSERT_TRUE(set_session_goal(*state, "s", "first", false));
    EXPECT_EQ(refine_session_goal_if_unpinned(*state, "s", "second"), true);
    EXPECT_EQ(refine_session_goal_if_unpinned(*state, "s", std::nullopt), true);  // clears an unpinned goal
    EXPECT_EQ(row("s"), std::vector<std::string>{"'name-s'|NULL|0|0|0"});
    // A blank goal still takes the pin, so the row holds NULL with goal_pinned at 1.
    ASSERT_TRUE(set_session_goal(*state, "s", "   ", true));
    EXPECT_EQ(row("s"), std::vector<std::string>{"'name-s'|NULL|1|0|0"});

    EXPECT_EQ(refine_session_goal_if_unpinned(*state, "ghost", "x"), false);
    EXPECT_TRUE(set_session_goal(*state, "ghost", "x", false));
}

TEST_F(SessionAttributes, PinAndAutoContinueNeedARowAndThenFollowInTheLiveRecord) {
    add_session("s");
    hold_live("s");
    // This session has a live record but no row, which is what the failures below depend on.
    hold_live("live-only");
    ASSERT_TRUE(set_session_pinned(*state, "s", true));
    ASSERT_TRUE(set_session_auto_continue(*state, "s", true));
    EXPECT_TRUE(live("s")->is_pinned);
    EXPECT_TRUE(live("s")->auto_continue);
    EXPECT_EQ(row("s"), std::vector<std::string>{"'name-s'|NULL|0|1|1"});

    EXPECT_EQ(error_or_ok(set_session_pinned(*state, "live-only", true)),
              "Database error: Set session pinned failed: session live-only was not found");
    EXPECT_EQ(error_or_ok(set_session_auto_continue(*state, "live-only", true)),
              "Database error: Set session auto_continue failed: session live-only was not found");
    // The live flags must not show a change that the database did not store.
    EXPECT_FALSE(live("live-only")->is_pinned);
    EXPECT_FALSE(live("live-only")->auto_continue);
    // The failed pin released its claim and the worktree lock.
    EXPECT_TRUE(claim_session_lifecycle(*state, "live-only"));
    EXPECT_TRUE(worktree::acquire_worktree_lifecycle_guard(*state));
}

TEST_F(SessionAttributes, APinIsRefusedAtOnceWhileAnotherTransitionHoldsTheClaim) {
    add_session("s");
    auto claim = claim_session_lifecycle(*state, "s");
    ASSERT_TRUE(claim);
    // The caller gets the error at once and does not wait for the claim to be released.
    EXPECT_EQ(error_or_ok(set_session_pinned(*state, "s", true)),
              "A lifecycle transition is already in progress for session s");
    EXPECT_EQ(row("s"), std::vector<std::string>{"'name-s'|NULL|0|0|0"});
}

}  // namespace
}  // namespace ravel::session
