/*
 * Feeds sub-agent activity items to one translator per test and checks when a child thread is
 * announced, reported as working, or reported as ended. What comes out depends on what the
 * translator's state already holds for the agentThreadId: its path and whether it has ended. The
 * calls inside a test therefore build on each other and cannot be reordered. Spawn calls and
 * thread status changes act on the same children, so the tests also mix those in to show that
 * nothing is reported twice.
 */
#include <gtest/gtest.h>

#include "agents/codex/translation_harness.h"

namespace ravel::agents::codex {
namespace {

struct SubAgentFixture : ::testing::Test {
    TwoWayTranslator t;
    // One activity item through item/started or item/completed alike.
    std::vector<Json> activity(std::string const& fields, bool completed = false) {
        // Callers give only the fields under test; type and id are written afterwards and would
        // replace any given in the text.
        Json item = json_of(fields);
        item["type"] = "subAgentActivity";
        // Each item gets its own id: a1, a2 and so on. When a repeated activity stays silent, that
        // must come from the child's state, not from an item id seen before.
        item["id"] = "a" + std::to_string(++n);
        return t.run(completed ? "item/completed" : "item/started", {{"item", item}});
    }
    // googletest builds a new fixture object for each test, so the numbering starts again together
    // with the translator.
    int n = 0;
};

// The thread id is missing or not a string in two items; the kind is missing, unknown or not a
// string in the other three.
TEST_F(SubAgentFixture, MalformedActivitiesChangeNothing) {
    EXPECT_TRUE(activity(R"j({"kind":"started"})j").empty());
    EXPECT_TRUE(activity(R"j({"agentThreadId":7,"kind":"started"})j").empty());
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c1"})j").empty());
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c1","kind":"completed"})j").empty());
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c1","kind":3})j").empty());
    // Three of the items did name c1, so this shows that a bad kind stops the item before the
    // child is registered.
    EXPECT_FALSE(t.state->child_agent("c1"));
}

TEST_F(SubAgentFixture, ChildLifeFromStartToInterruptAndBack) {
    auto started = activity(R"j({"agentThreadId":"c1","kind":"started"})j");
    ASSERT_EQ(event_types(started), (std::vector<std::string>{"subagent_started"}));
    EXPECT_EQ(started[0]["tool_use_id"], "c1");
    // Without an agentPath both the description and the type fall back to "agent".
    EXPECT_EQ(started[0]["description"], "agent");
    EXPECT_EQ(started[0]["subagent_type"], "agent");
    EXPECT_FALSE(started[0].contains("model"));
    // The same start seen again through item/completed adds nothing, as c1 is already known and
    // still running.
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c1","kind":"started"})j", true).empty());

    auto interacted = activity(R"j({"agentThreadId":"c1","kind":"interacted"})j");
    ASSERT_EQ(event_types(interacted), (std::vector<std::string>{"subagent_progress"}));
    EXPECT_EQ(interacted[0]["current_activity"], "Interacting with parent agent");
    EXPECT_EQ(interacted[0]["tool_count"], 0);
    EXPECT_EQ(interacted[0]["token_count"], 0);

    // A new path announces the child again.
    auto moved = activity(R"j({"agentThreadId":"c1","agentPath":"team/lead:reviewer","kind":"interacted"})j");
    // The announcement must precede the progress, so that the progress refers to the new name. The
    // type is what follows the last separator: "team/lead:reviewer" gives "reviewer".
    ASSERT_EQ(event_types(moved), (std::vector<std::string>{"subagent_started", "subagent_progress"}));
    EXPECT_EQ(moved[0]["subagent_type"], "reviewer");

    auto interrupted = activity(R"j({"agentThreadId":"c1","agentPath":"team/lead:reviewer","kind":"interrupted"})j");
    ASSERT_EQ(event_types(interrupted), (std::vector<std::string>{"subagent_complete"}));
    EXPECT_EQ(interrupted[0]["status"], "interrupted");
    EXPECT_EQ(interrupted[0]["tool_count"], 0);
    // The child has already ended, so a second interrupt is silent, even though this one carries
    // no path.
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c1","kind":"interrupted"})j").empty());

    auto back = activity(R"j({"agentThreadId":"c1","agentPath":"team/lead:reviewer","kind":"started"})j");
    EXPECT_EQ(event_types(back), (std::vector<std::string>{"subagent_started"}));
    // The new start must clear the stored end; otherwise the next interrupt would be taken for a
    // repeat and swallowed.
    EXPECT_FALSE(t.state->child_agent("c1")->terminal_status);
}

TEST_F(SubAgentFixture, InterruptOfAnUnknownChildRegistersAndEndsIt) {
    // No start came before, yet only the end is reported. The child is still stored with its path
    // and status, which is what keeps the second interrupt below quiet.
    auto events = activity(R"j({"agentThreadId":"c2","agentPath":"x","kind":"interrupted"})j", true);
    ASSERT_EQ(event_types(events), (std::vector<std::string>{"subagent_complete"}));
    EXPECT_EQ(t.state->child_agent("c2")->owner, "x");
    EXPECT_EQ(t.state->child_agent("c2")->terminal_status, "interrupted");
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c2","agentPath":"x","kind":"interrupted"})j").empty());
}

TEST_F(SubAgentFixture, SpawnedChildrenAreNotAnnouncedTwice) {
    // The spawn call registers c3 under the default name "agent". Hence the next two starts are
    // silent, also the one that spells out that name, and only the path "a/b" brings a new
    // announcement.
    t.run("item/started", {{"item", json_of(R"j({"type":"collabAgentToolCall","id":"k","tool":"spawnAgent",
                                               "receiverThreadIds":["c3"]})j")}});
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c3","kind":"started"})j").empty());
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c3","agentPath":"agent","kind":"started"})j").empty());
    auto renamed = activity(R"j({"agentThreadId":"c3","agentPath":"a/b","kind":"started"})j");
    ASSERT_EQ(event_types(renamed), (std::vector<std::string>{"subagent_started"}));
    EXPECT_EQ(renamed[0]["description"], "a/b");
    EXPECT_EQ(renamed[0]["subagent_type"], "b");

    // Ended by its thread status, then interrupted: reported once.
    auto idle = t.run("thread/status/changed", json_of(R"j({"threadId":"c3","status":{"type":"idle"}})j"));
    EXPECT_EQ(event_types(idle), (std::vector<std::string>{"subagent_complete"}));
    EXPECT_TRUE(activity(R"j({"agentThreadId":"c3","agentPath":"a/b","kind":"interrupted"})j").empty());
    // c3 was the only child and has ended, so nothing may keep the process counted as busy.
    EXPECT_TRUE(t.state->is_process_idle());
}

TEST_F(SubAgentFixture, TheLastSegmentOfThePathNamesTheType) {
    struct PathCase {
        char const* path;
        char const* type;
    };
    // Separators at the end are skipped, so "a/b/" gives "b" and "x::" gives "x". A path that is
    // empty or made up of separators alone has no segment and gives "agent".
    std::vector<PathCase> const cases = {
        {"team/lead:reviewer", "reviewer"}, {"a/b/", "b"}, {"x::", "x"}, {"", "agent"}, {"/", "agent"}, {":/:", "agent"},
    };
    int child = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // Each path gets a child of its own, p1, p2 and so on, because a known child would be
        // judged by its change of path and not as new.
        Json item = {{"agentThreadId", "p" + std::to_string(++child)}, {"agentPath", c.path}, {"kind", "started"}};
        auto started = activity(dump_json(item));
        ASSERT_EQ(started.size(), 1u);
        // The description keeps the path exactly as given, even when empty; only the type is cut
        // down.
        EXPECT_EQ(started[0]["description"], c.path);
        EXPECT_EQ(started[0]["subagent_type"], c.type);
    }
}

}  // namespace
}  // namespace ravel::agents::codex
