/*
 * Checks how a Codex file change item is split into activities, and how these become tool starts
 * and denial records. An item holds either a `changes` array or a single change in its own
 * members, and both forms are covered. Starts and denials derive their ids from the item id by the
 * same scheme, so a denial can be matched to the start it refers to.
 */
#include <gtest/gtest.h>

#include "agents/codex/file_change_activity.h"
#include "agents/codex/translation_harness.h"

namespace ravel::agents::codex {
namespace {

struct ActivityCase {
    char const* name;
    // JSON text of the item. If its `changes` is an array, even an empty one, that array alone
    // decides; a string or an object there falls back to the item's own `path`, `changeKind` and
    // `diff`.
    char const* item;
    // Expected (tool name, tool_use_id, tool input as JSON text) per tool start.
    std::vector<std::tuple<char const*, char const*, char const*>> starts;
};

// The id suffix depends on how many changes are kept, not on how many were sent. With an empty
// path first, then a.txt and b.txt, the kept ones are i1:change:0 and i1:change:1; if only one
// remains, it has the bare id i1.
TEST(FileChangeActivity, ItemsBecomePerFileStartsWithStableIds) {
    std::vector<ActivityCase> const cases = {
        {"one usable change keeps the bare id although others were skipped",
         R"j({"changes":[{"kind":{"type":"add"}},{"path":"a.txt","kind":{"type":"add"},"diff":"+a"}]})j",
         {{"Write", "i1", R"j({"path":"a.txt","move_path":null,"kind":"add","diff":"+a"})j"}}},
        {"positions count kept activities only",
         R"j({"changes":[{"path":""},{"path":"a.txt","kind":{"type":"add"}},{"path":"b.txt","kind":{"type":"delete"}}]})j",
         {{"Write", "i1:change:0", R"j({"path":"a.txt","move_path":null,"kind":"add","diff":null})j"},
          {"Edit", "i1:change:1", R"j({"path":"b.txt","move_path":null,"kind":"delete","diff":null})j"}}},
        {"missing kind defaults to update; empty move path is null; object diff copied",
         R"j({"changes":[{"path":"c.txt","diff":{"hunks":[1]}},{"path":"d.txt","kind":{"type":"update","move_path":""}},
                        {"path":"e.txt","kind":{"type":"update","move_path":"f.txt"},"diff":["x"]}]})j",
         {{"Edit", "i1:change:0", R"j({"path":"c.txt","move_path":null,"kind":"update","diff":{"hunks":[1]}})j"},
          {"Edit", "i1:change:1", R"j({"path":"d.txt","move_path":null,"kind":"update","diff":null})j"},
          {"Edit", "i1:change:2", R"j({"path":"e.txt","move_path":"f.txt","kind":"update","diff":["x"]})j"}}},
        {"an unknown kind text is an edit", R"j({"changes":[{"path":"g","kind":{"type":"rename"}}]})j",
         {{"Edit", "i1", R"j({"path":"g","move_path":null,"kind":"rename","diff":null})j"}}},
        {"an empty changes array gives nothing, not the single-file form", R"j({"changes":[],"path":"x"})j", {}},
        {"changes as a string uses the single-file form", R"j({"changes":"nope","path":"x","changeKind":"create"})j",
         {{"Write", "i1", R"j({"path":"x","diff":null})j"}}},
        {"single-file create is compared exactly", R"j({"path":"x","changeKind":"Create","diff":"d"})j",
         {{"Edit", "i1", R"j({"path":"x","diff":"d"})j"}}},
        {"single-file form without path still yields an activity", R"j({"changes":{"a":1}})j",
         {{"Edit", "i1", R"j({"path":"","diff":null})j"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto starts = file_change_tool_starts("S", "i1", json_of(c.item));
        // Stops the case on a count mismatch, since the loop below indexes both lists with the
        // same position.
        ASSERT_EQ(starts.size(), c.starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // Throws if the payload is any other event, which fails the test, so each result must
            // be a tool start.
            auto const& start = std::get<event::ToolUseStart>(starts[i].payload);
            EXPECT_EQ(starts[i].session_id, "S");
            EXPECT_EQ(start.tool_name, std::get<0>(c.starts[i]));
            EXPECT_EQ(start.tool_use_id, std::get<1>(c.starts[i]));
            EXPECT_EQ(start.tool_input, json_of(std::get<2>(c.starts[i])));
            // Keys keep the order the front end shows them in.
            EXPECT_EQ(dump_json(start.tool_input), dump_json(json_of(std::get<2>(c.starts[i]))));
        }
    }
}

TEST(FileChangeActivity, DenialRecordsNeedAPathAndShareTheStartIds) {
    Json const item = json_of(R"j({"changes":[{"path":"a.txt","kind":{"type":"add"}},
                                          {"path":"b.txt","kind":{"type":"update","move_path":"c.txt"}}]})j");
    auto activities = file_change_activities(item);
    ASSERT_EQ(activities.size(), 2u);
    // The arguments after the item id are the position and the number of kept activities: position
    // 1 of 2 gives i9:change:1, whereas 0 of 1 below gives plain i9.
    auto second = file_change_denial("i9", 1, 2, activities[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tool_name, "Edit");
    EXPECT_EQ(second->tool_use_id, "i9:change:1");
    // A denial names its path `file_path` where a start says `path`, and it carries neither kind
    // nor diff.
    EXPECT_EQ(dump_json(second->tool_input), R"j({"file_path":"b.txt","move_path":"c.txt"})j");

    auto single = file_change_activities(json_of(R"j({"path":"only.txt"})j"));
    auto record = file_change_denial("i9", 0, 1, single[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->tool_use_id, "i9");
    EXPECT_EQ(dump_json(record->tool_input), R"j({"file_path":"only.txt","move_path":null})j");

    // The same pathless form that still yields a start with an empty path gives no denial record,
    // so callers have to handle an empty result.
    auto pathless = file_change_activities(json_of(R"j({"diff":"x"})j"));
    EXPECT_FALSE(file_change_denial("i9", 0, 1, pathless[0]));
}

}  // namespace
}  // namespace ravel::agents::codex
