// Which local tasks may be shared, the first board state of a share, and
// the way back from a board state to project tasks.
#include <gtest/gtest.h>

#include "storage/project_task_store.h"
#include "task_board_sync/project_mapping.h"

namespace ravel::task_board_sync {
namespace {

constexpr char kDevice[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// Gives a task that passes every sharing rule, so a test only has to set what it wants to break.
// Order and creation time are parameters because they decide the first board order.
ProjectTask task_with(std::string const& id, std::int64_t order, std::int64_t created) {
    ProjectTask t;
    t.id = id;
    t.project_path = "/work/app";
    t.title = "T";
    t.status = "todo";
    t.order_index = order;
    t.created_at = created;
    t.updated_at = created;
    return t;
}

// Each case changes one field of a valid task; an empty expected text means the task must still be
// accepted.
TEST(ShareableProjectTask, RulesInOrder) {
    struct Case {
        char const* name;
        std::function<void(ProjectTask&)> change;
        std::string expected;
    };
    // Limits are tested on both sides where a pair is given: a title of 8192 bytes passes and 8193
    // does not, and 9007199254740991 (2^53 - 1) is the last valid creation time. An id in upper
    // case is not canonical, and a status must match exactly, including its case.
    Case const cases[] = {
        {"valid", [](auto&) {}, ""},
        {"id", [](auto& t) { t.id = "AAAAAAAA-0000-4000-8000-000000000001"; },
         "Every task on a shared board must use a canonical UUID."},
        {"status open", [](auto& t) { t.status = "open"; }, "Every task on a shared board must use a current board status."},
        {"status case", [](auto& t) { t.status = "Done"; }, "Every task on a shared board must use a current board status."},
        {"title 8192", [](auto& t) { t.title = std::string(8192, 'x'); }, ""},
        {"title 8193", [](auto& t) { t.title = std::string(8193, 'x'); }, "A task's title is too large for encrypted sharing."},
        {"spec", [](auto& t) { t.spec = std::string(131073, 'x'); },
         "A task's specification is too large for encrypted sharing."},
        {"parent", [](auto& t) { t.parent_task_id = "p"; }, "A shared-board task parent reference must be a canonical UUID."},
        {"created -1", [](auto& t) { t.created_at = -1; }, "A task has an invalid creation time for encrypted sharing."},
        {"created max", [](auto& t) { t.created_at = 9007199254740991; }, ""},
        {"created past max", [](auto& t) { t.created_at = 9007199254740992; },
         "A task has an invalid creation time for encrypted sharing."},
        {"percent 100", [](auto& t) { t.completion_percent = 100; }, ""},
        {"percent 101", [](auto& t) { t.completion_percent = 101; },
         "A task has an invalid completion percentage for encrypted sharing."},
        {"percent -1", [](auto& t) { t.completion_percent = -1; },
         "A task has an invalid completion percentage for encrypted sharing."},
        {"owner", [](auto& t) { t.owner_membership_id = "X"; }, "A shared task owner must be a valid board-member identity."},
    };
    for (auto const& c : cases) {
        auto t = task_with("aaaaaaaa-0000-4000-8000-000000000001", 0, 1);
        c.change(t);
        auto valid = validate_shareable_project_task(t);
        // A success is turned into an empty string so that accepted and refused cases share one
        // comparison.
        EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.name;
    }
}

// Goes from local tasks to a board state and back. Tasks are ordered by order index, then creation
// time, then id.
TEST(InitialBoardState, PositionsFollowTheLocalOrderAndComeBack) {
    std::string const a = "aaaaaaaa-0000-4000-8000-000000000001";
    std::string const b = "bbbbbbbb-0000-4000-8000-000000000002";
    std::string const c = "cccccccc-0000-4000-8000-000000000003";
    // b and c tie on order and creation: the id decides.
    std::vector<ProjectTask> tasks = {task_with(c, 1, 5), task_with(a, 2, 1), task_with(b, 1, 5)};
    // Index 1 is task a, as the list is deliberately not in board order.
    tasks[1].images = R"(["data:image/png;base64,AA=="])";
    // The descriptors are given in reverse order to show that they are sorted by asset id on the
    // way in.
    TaskAssetDescriptors assets = {{a, {{"zz", 1}, {"aa", 1}}}};
    auto state = initial_task_sync_v2_state_from_project_tasks(tasks, assets, kDevice);
    ASSERT_TRUE(state) << state.error();
    // Task a has the earliest creation time but order index 2, so it comes last. The numbers are
    // padded to 20 digits, which makes text order equal number order.
    EXPECT_EQ(state->tasks.at(b).task.position, "00000000000000000000");
    EXPECT_EQ(state->tasks.at(c).task.position, "00000000000000000001");
    EXPECT_EQ(state->tasks.at(a).task.position, "00000000000000000002");
    EXPECT_EQ(state->tasks.at(a).task.shared_assets.front().asset_id, "aa");
    // The whole first state is written as a single operation, so every field of every task must
    // name this same id.
    auto const op = state->tasks.at(a).field_writers.at("title").op_id;
    for (auto const& [id, t] : state->tasks) {
        EXPECT_EQ(t.task.generation, 1u);
        EXPECT_EQ(t.field_writers.at("status").op_id, op);
        EXPECT_EQ(t.task.field_versions.at("position"), 1u);
        EXPECT_EQ(t.task.status_changed_at, t.task.updated_at);
    }

    // The board state holds only asset descriptors, so the images themselves have to be supplied
    // separately, keyed by task id.
    LocalTaskMedia media = {{a, {tasks[1].images, "[]"}}};
    state->tasks.at(c).task.tombstone = true;
    auto back = project_tasks_from_reconstructed_state_v2(*state, "/work/app", media);
    ASSERT_TRUE(back) << back.error();
    // The deleted task c is left out and the rest are numbered again from 0: task a was in place 2
    // and comes back with order index 1.
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].id, b);
    EXPECT_EQ((*back)[1].order_index, 1);
    EXPECT_EQ((*back)[1].images, tasks[1].images);
    // A task without an entry in the media gets an empty list, not an empty string.
    EXPECT_EQ((*back)[0].images, "[]");

    EXPECT_EQ(initial_task_sync_v2_state_from_project_tasks({tasks[0], tasks[0]}, {}, kDevice).error(),
              "Task ids must be unique before a board can be shared.");
    // The list holds only task c. An entry for a is refused even though it names no assets.
    EXPECT_EQ(initial_task_sync_v2_state_from_project_tasks({tasks[0]}, {{a, {}}}, kDevice).error(),
              "Encrypted assets were prepared for a task outside this board.");
    // The asset id alone decides what is a duplicate; a different second number does not make it
    // another asset.
    EXPECT_EQ(initial_task_sync_v2_state_from_project_tasks(tasks, {{a, {{"x", 1}, {"x", 2}}}}, kDevice).error(),
              "A shared task contains duplicate encrypted asset references.");
}

}  // namespace
}  // namespace ravel::task_board_sync
