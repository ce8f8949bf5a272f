// Board positions: the neighbours rule, appending on any board (never
// refused for length), and the changed-field lists.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "task_board_sync/positions.h"
#include "task_sync/records.h"

namespace ravel::task_board_sync {
namespace {

// The seed has the form of a task id; the append tests pass the new task's id in the same place.
constexpr char kSeed[] = "0123abcd-0000-4000-8000-00000000000f";
// The seed without its hyphens, 32 characters. With the one-byte marker in front, a position grows
// by 33 bytes each time a token is added.
constexpr char kToken[] = "0123abcd0000400080000000000000" "0f";

// Tasks are keyed by id, so the order of the list does not matter, and a repeated id keeps its
// first position. Ids named in the second argument become tombstones but stay on the board.
task_sync::TaskSyncV2BoardState board_of(std::vector<std::pair<std::string, std::string>> const& positions,
                                         std::set<std::string> const& deleted = {}) {
    task_sync::TaskSyncV2BoardState board;
    for (auto const& [id, position] : positions) {
        task_sync::TaskSyncV2StateTask t;
        t.task.id = id;
        t.task.position = position;
        t.task.tombstone = deleted.contains(id);
        board.tasks.emplace(id, t);
    }
    return board;
}

TEST(Positions, BetweenNeighbours) {
    std::string const token = kToken;
    std::string const long_95(95, 'a');
    // Positions compare as text. "!" sorts before the digits, so it opens a place ahead of the
    // place numbers. After "a" the candidate is "a~" plus the token, which is greater than "a~"
    // and so does not fit before it. The length limit is inclusive: 95 + 1 + 32 = 128 passes, and
    // one byte more does not.
    struct Case {
        char const* name;
        std::optional<std::string> before, after;
        std::optional<std::string> expected;
    } const cases[] = {
        {"no neighbours", {}, {}, "!" + token},
        {"first place before a place number", {}, "00000000000000000000", "!" + token},
        {"after a task", "00000000000000000001", {}, "00000000000000000001~" + token},
        {"between two", "00000000000000000001", "00000000000000000002", "00000000000000000001~" + token},
        {"equal neighbours", "00000000000000000001", "00000000000000000001", std::nullopt},
        {"after is before plus the marker", "a", "a~", std::nullopt},
        {"exactly 128 bytes", long_95, {}, long_95 + "~" + token},
        {"longer than 128 bytes", long_95 + "a", {}, std::nullopt},
        {"nothing fits before \"!\"", {}, "!", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The views point into the case's own strings, which outlive the call.
        std::optional<std::string_view> before, after;
        if (c.before) before = *c.before;
        if (c.after) after = *c.after;
        EXPECT_EQ(position_between(before, after, kSeed), c.expected);
    }
}

// A new task always lands after every live task, however many are added.
TEST(Positions, AppendingNeverRunsOutOfRoom) {
    // The long board needs renumbering on its first append: its last position has 120 bytes, and
    // 120 + 33 is over the limit.
    struct Case {
        char const* name;
        task_sync::TaskSyncV2BoardState board;
    } const cases[] = {
        {"empty board", board_of({})},
        {"place numbers of a new share", board_of({{"a", "00000000000000000000"}, {"b", "00000000000000000001"}})},
        {"a moved task last", board_of({{"a", "00000000000000000000"}, {"b", "!ffff"}})},
        {"long positions", board_of({{"a", std::string(120, 'x')}, {"b", "!" + std::string(100, 'y')}})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto board = c.board;
        for (int n = 0; n < 12; ++n) {
            // The last two digits run from 10 to 21 and keep the ids unique; the first group
            // repeats after ten.
            auto id = "0000000" + std::to_string(n % 10) + "-0000-4000-8000-0000000000" + std::to_string(10 + n);
            auto placement = next_append_position_v2(board, id);
            ASSERT_TRUE(placement) << placement.error();
            // The new position is chosen on the assumption that these changes are made, so they
            // must be applied before the task is added.
            for (auto const& [task, position] : placement->renumbered) board.tasks.at(task).task.position = position;
            // Read after the renumbering and before the new task exists. With the id added at its
            // end, it is the order expected afterwards.
            auto before = live_task_order(board);
            board.tasks[id].task.id = id;
            board.tasks[id].task.position = placement->position;
            EXPECT_LE(placement->position.size(), kMaxPositionBytes);
            auto after = live_task_order(board);
            before.push_back(id);
            EXPECT_EQ(after, before) << "append " << n;
        }
    }
}

TEST(Positions, AppendTakesTheNextPlaceNumberAndRenumbersOnlyWhenItMust) {
    // The highest position counts, not the last id: "a" holds 7 and "z" holds 3, so the next
    // number is 8.
    auto numbered = next_append_position_v2(board_of({{"a", "00000000000000000007"}, {"z", "00000000000000000003"}}), kSeed);
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered->position, "00000000000000000008");
    EXPECT_TRUE(numbered->renumbered.empty());

    // A deleted task's position does not count.
    auto deleted = next_append_position_v2(board_of({{"a", "!x"}, {"b", "zzz"}}, {"b"}), kSeed);
    ASSERT_TRUE(deleted);
    // The last live position "!x" is not a place number, so it cannot be counted up; the marker
    // and the token are added to it instead.
    EXPECT_EQ(deleted->position, std::string("!x~") + kToken);

    // 96 bytes cannot take another 33: the live tasks take place numbers first.
    auto full = next_append_position_v2(board_of({{"a", "00000000000000000000"}, {"b", std::string(96, 'z')}}), kSeed);
    ASSERT_TRUE(full);
    // After renumbering, "a" has 0 and "b" has 1, which leaves 2 for the new task.
    EXPECT_EQ(full->position, "00000000000000000002");
    // Only positions that really change are reported. "a" already had number 0 and is left out, so
    // it needs no operation of its own.
    EXPECT_EQ(full->renumbered, (std::map<std::string, std::string>{{"b", "00000000000000000001"}}));
}

// A repeated name is kept once, and the result is in alphabetical order whatever the order given.
TEST(Positions, ChangedFieldsAreSortedOnce) {
    EXPECT_EQ(ordered_changed_fields({"updatedAt", "tombstone", "updatedAt"}),
              (std::vector<std::string>{"tombstone", "updatedAt"}));
}

}  // namespace
}  // namespace ravel::task_board_sync
