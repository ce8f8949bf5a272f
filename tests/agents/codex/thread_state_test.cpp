/*
 * Exercises the per-thread bookkeeping that links notifications, approvals, turns, child agents
 * and pending server requests. File-change items are recorded when they start, and their paths are
 * handed out once when an approval asks for them; completion of the item or of its thread's turn
 * discards them. The turn and child tests show what keeps a process from being idle, including
 * replies that arrive late. Each test has a state of its own, and the order of calls within a test
 * is what is being tested.
 */
#include <gtest/gtest.h>

#include "agents/codex/thread_state.h"

namespace ravel::agents::codex {
namespace {

// Both arguments are taken by value and moved into the item, so callers that pass `changes`
// repeatedly keep their own copy.
Json file_change_item(std::string id, Json changes) {
    return Json{{"id", std::move(id)}, {"type", "fileChange"}, {"changes", std::move(changes)}};
}

Json started(std::string const& thread, Json item) {
    return Json{{"threadId", thread}, {"item", std::move(item)}};
}

TEST(CodexThreadState, CorrelatesFileChangeItemsWithTheirApprovals) {
    ThreadState state;
    // Covers a repeated path and a move: `a.txt` appears twice and `c.txt` only as a move target.
    // The result below is sorted, free of duplicates and includes the target.
    Json changes = Json::array({Json{{"path", "b.txt"}, {"kind", {{"type", "add"}}}},
                                Json{{"path", "a.txt"}, {"kind", {{"type", "update"}, {"move_path", "c.txt"}}}},
                                Json{{"path", "a.txt"}, {"kind", {{"type", "delete"}}}}});
    state.observe_file_change_notification("item/started", started("T", file_change_item("i1", changes)));
    auto paths = state.take_file_change_approval_paths("T", "i1");
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    // Taking the paths consumes the entry, so a second approval for the same item fails with the
    // same message as one that never had a start.
    EXPECT_EQ(state.take_file_change_approval_paths("T", "i1").error(),
              "no preceding fileChange item/started for thread `T` item `i1`");
    // An empty thread id is treated like a missing one and reported before any lookup.
    EXPECT_EQ(state.take_file_change_approval_paths("", "i1").error(), "file-change approval is missing threadId or itemId");

    // Completion of the turn forgets the thread's entries, not the others'.
    state.observe_file_change_notification("item/started", started("T", file_change_item("i2", changes)));
    state.observe_file_change_notification("item/started", started("U", file_change_item("i3", changes)));
    state.observe_file_change_notification("turn/completed", Json{{"threadId", "T"}});
    // Entries are keyed by thread and item together, so ending the turn of `T` drops `i2` but
    // leaves `i3` of `U` available.
    EXPECT_FALSE(state.take_file_change_approval_paths("T", "i2"));
    EXPECT_TRUE(state.take_file_change_approval_paths("U", "i3"));

    // An item's completion forgets its paths too.
    state.observe_file_change_notification("item/started", started("U", file_change_item("i5", changes)));
    state.observe_file_change_notification("item/completed", started("U", file_change_item("i5", changes)));
    EXPECT_FALSE(state.take_file_change_approval_paths("U", "i5"));

    // Other item types and params without a thread change nothing.
    state.observe_file_change_notification("item/started",
                                           started("T", Json{{"id", "c1"}, {"type", "commandExecution"}}));
    state.observe_file_change_notification("item/started", Json{{"item", file_change_item("i4", changes)}});
    EXPECT_FALSE(state.take_file_change_approval_paths("T", "c1"));
    EXPECT_FALSE(state.take_file_change_approval_paths("T", "i4"));
}

TEST(CodexThreadState, ReadsFileChangeItemsStrictly) {
    struct Case {
        Json changes;
        std::string error;
    };
    // Each row breaks one rule, and the message names the index and member at fault. A single bad
    // change fails the whole item: in the `rename` row the valid change at index 0 does not rescue
    // the one at index 1.
    Case const cases[] = {
        {Json(), "fileChange item has no changes array"},
        {Json::array(), "fileChange item has an empty changes array"},
        {Json::array({1}), "fileChange changes[0] is not an object"},
        {Json::array({Json{{"kind", {{"type", "add"}}}}}), "fileChange changes[0].path is not a string"},
        {Json::array({Json{{"path", " "}, {"kind", {{"type", "add"}}}}}), "fileChange changes[0].path is blank"},
        {Json::array({Json{{"path", "a"}}}), "fileChange changes[0].kind is not an object"},
        {Json::array({Json{{"path", "a"}, {"kind", {{"type", 1}}}}}), "fileChange changes[0].kind.type is not a string"},
        {Json::array({Json{{"path", "a"}, {"kind", {{"type", "add"}}}}, Json{{"path", "b"}, {"kind", {{"type", "rename"}}}}}),
         "fileChange changes[1] has unknown kind `rename`"},
        {Json::array({Json{{"path", "a"}, {"kind", {{"type", "update"}, {"move_path", 3}}}}}),
         "fileChange changes[0].kind.move_path is not a string"},
        {Json::array({Json{{"path", "a"}, {"kind", {{"type", "update"}, {"move_path", ""}}}}}),
         "fileChange changes[0].kind.move_path is blank"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        Json item = Json{{"type", "fileChange"}};
        // A null `changes` in the table stands for a missing member, so the key is not written at
        // all.
        if (!c.changes.is_null()) item["changes"] = c.changes;
        auto paths = file_change_paths_from_item(item);
        // Must stop the test on success, since the next line reads the error, which exists only on
        // failure.
        ASSERT_FALSE(paths);
        EXPECT_EQ(paths.error(), c.error);
    }
    auto null_move = file_change_paths_from_item(
        Json{{"changes", Json::array({Json{{"path", "a"}, {"kind", {{"type", "update"}, {"move_path", nullptr}}}}})}});
    // A null `move_path` means no move, unlike a number or an empty string, which are errors
    // above. The item here has no `type`, so the reader does not depend on it.
    EXPECT_EQ(*null_move, std::vector<std::string>{"a"});
}

TEST(CodexThreadState, IdlenessTurnsAndChildren) {
    ThreadState state;
    // Idle means no current turn and no child still running; the steps below set and clear each
    // condition on its own.
    EXPECT_TRUE(state.is_process_idle());
    state.set_current_turn("t1");
    EXPECT_FALSE(state.is_process_idle());
    state.set_current_turn(std::nullopt);
    state.register_child_agent("c1", "team/lead:reviewer");
    EXPECT_FALSE(state.is_process_idle());
    EXPECT_TRUE(state.mark_child_terminal("c1", "done"));
    // The first terminal status wins: a later one returns false and leaves `done` in place, so a
    // caller can act on the end of a child exactly once.
    EXPECT_FALSE(state.mark_child_terminal("c1", "error"));
    EXPECT_EQ(state.child_agent("c1")->terminal_status, "done");
    EXPECT_TRUE(state.is_process_idle());
    state.register_child_agent("c1", "again");
    // Registering the same id again clears its terminal status, which lets the child end a second
    // time. An id that was never registered returns false.
    EXPECT_TRUE(state.mark_child_terminal("c1", "interrupted"));
    EXPECT_FALSE(state.mark_child_terminal("nobody", "done"));
}

TEST(CodexThreadState, ATurnCompletedBeforeItsReplyIsNotCurrentAgain) {
    ThreadState state;
    // Completed ids are remembered even when the turn was never current. Without that, the late
    // acceptance of `t1` would make it current with no further completion to clear it, and the
    // process would never become idle.
    state.complete_turn("t1");  // the notifications overtook the turn/start reply
    state.note_turn_accepted("t1");
    EXPECT_FALSE(state.current_turn());
    EXPECT_TRUE(state.is_process_idle());
    // Only the completed id is refused; a different turn is accepted as usual.
    state.note_turn_accepted("t2");
    EXPECT_EQ(state.current_turn(), "t2");
}

TEST(CodexThreadState, PendingRequestsAreTakenOnce) {
    ThreadState state;
    EXPECT_FALSE(state.take_server_request("a"));
    // The key `a` is separate from the protocol id `x` stored in the entry, which is needed to
    // answer the original request.
    state.register_server_request("a", ServerRequestKind{ServerRequestKind::Type::FileChange, jsonrpc::Id("x"), "i"});
    auto taken = state.take_server_request("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->request_id, jsonrpc::Id("x"));
    // Taking removes the entry, so one request cannot be answered twice.
    EXPECT_FALSE(state.take_server_request("a"));
}

}  // namespace
}  // namespace ravel::agents::codex
