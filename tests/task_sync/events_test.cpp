/*
 * Checks task events from validation through encoding to merging into a board. An event carries
 * the whole task, the list of fields it changes, and versions and writers for the fields;
 * validate_event tests whether these fit the operation class. Decoding also compares the text with
 * a separate header. apply_event merges field by field and returns true when the event was stale,
 * false when it took effect, and an error when the result would be invalid. The tests build events
 * with create_event() and patch(), then alter them.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "task_sync/canonical_json.h"
#include "task_sync/events.h"
#include "task_sync/fixtures.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

// Sorts above kDevice ('6' after '4'), which settles the tie between equal versions in
// MergeByRank.
constexpr char kDeviceB[] = "66666666-6666-4666-8666-666666666666";
constexpr char kOp2[] = "77777777-7777-4777-8777-777777777777";

// The writers from full_task name kDevice and kOp, so actor_device and op_id have to be that same
// pair for the event to validate. A create writes the whole task, hence the full list of versioned
// fields.
TaskSyncV2Event create_event() {
    TaskSyncV2Event e;
    e.project = kProject;
    e.op_id = kOp;
    e.actor_device = kDevice;
    e.generation = 1;
    e.key_epoch = 1;
    e.op_class = "task.create";
    auto st = full_task();
    e.payload.task = st.task;
    e.payload.field_writers = st.field_writers;
    for (auto f : kVersionedFields) e.payload.changed_fields.emplace_back(f);
    return e;
}

// An operation of device/op on the stored task, writing the fields at version.
TaskSyncV2Event patch(TaskSyncV2StateTask const& base, std::string const& device, std::string const& op,
                      std::vector<std::string> fields, std::uint64_t version, std::string op_class = "task.fields.patch") {
    // Stamps the listed fields with the new version and writer; the others keep those of base.
    // Field values are not touched, so a caller sets the new title or tombstone flag afterwards.
    // The task's generation comes from base, while the event's own generation and epoch stay 1.
    TaskSyncV2Event e = create_event();
    e.op_class = std::move(op_class);
    e.actor_device = device;
    e.op_id = op;
    e.payload.task = base.task;
    e.payload.field_writers = base.field_writers;
    for (auto const& f : fields) {
        e.payload.task.field_versions[f] = version;
        e.payload.field_writers[f] = {device, op};
    }
    e.payload.changed_fields = std::move(fields);
    return e;
}

TEST(TaskSyncEvents, ClassRules) {
    auto base = full_task();
    struct Case {
        char const* what;
        TaskSyncV2Event event;
        bool ok;
    };
    auto with = [](TaskSyncV2Event e, auto change) {
        change(e);
        return e;
    };
    // A patch must list updatedAt along with its fields, in strictly ascending order, and "id" is
    // refused as a changed field. A create has task generation 1 and no previous generation. A
    // restore must name the previous generation and be one above it: 1 to 2 passes, 1 to 3 fails.
    // A delete needs the tombstone flag. Writers of changed fields must be the event's own device
    // and operation, and a shared asset must carry the event's key epoch, here 1.
    std::vector<Case> cases = {
        {"create", create_event(), true},
        {"patch title+updated", patch(base, kDevice, kOp2, {"title", "updatedAt"}, 2), true},
        {"patch title only", patch(base, kDevice, kOp2, {"title"}, 2), false},
        {"descending", patch(base, kDevice, kOp2, {"updatedAt", "title"}, 2), false},
        {"repeated", patch(base, kDevice, kOp2, {"title", "title", "updatedAt"}, 2), false},
        {"id field", patch(base, kDevice, kOp2, {"id", "updatedAt"}, 2), false},
        {"empty", patch(base, kDevice, kOp2, {}, 2), false},
        {"create generation 2", with(create_event(), [](auto& e) { e.payload.task.generation = 2; }), false},
        {"create tombstone", with(create_event(), [](auto& e) { e.payload.task.tombstone = true; }), false},
        {"restore without previous", with(create_event(), [](auto& e) { e.op_class = "task.restore"; e.payload.task.generation = 2; }), false},
        {"restore ok", with(create_event(), [](auto& e) { e.op_class = "task.restore"; e.payload.task.generation = 2; e.payload.previous_generation = 1; }), true},
        {"restore previous 0", with(create_event(), [](auto& e) { e.op_class = "task.restore"; e.payload.previous_generation = 0; }), false},
        {"restore wrong generation", with(create_event(), [](auto& e) { e.op_class = "task.restore"; e.payload.task.generation = 3; e.payload.previous_generation = 1; }), false},
        {"previous on create", with(create_event(), [](auto& e) { e.payload.previous_generation = 1; }), false},
        {"delete not tombstoned", patch(base, kDevice, kOp2, {"tombstone", "updatedAt"}, 2, "task.delete"), false},
        {"delete", with(patch(base, kDevice, kOp2, {"tombstone", "updatedAt"}, 2, "task.delete"), [](auto& e) { e.payload.task.tombstone = true; }), true},
        {"position", patch(base, kDevice, kOp2, {"position", "updatedAt"}, 2, "task.position.set"), true},
        {"generation 0", with(create_event(), [](auto& e) { e.generation = 0; }), false},
        {"epoch 0", with(create_event(), [](auto& e) { e.key_epoch = 0; }), false},
        {"seq over", with(create_event(), [](auto& e) { e.actor_seq = kMaxUint53 + 1; }), false},
        {"writer other device", with(patch(base, kDevice, kOp2, {"title", "updatedAt"}, 2), [](auto& e) { e.payload.field_writers["title"].actor_device = kDeviceB; }), false},
        {"writer other op", with(patch(base, kDevice, kOp2, {"title", "updatedAt"}, 2), [](auto& e) { e.payload.field_writers["title"].op_id = kOp; }), false},
        {"asset of other epoch", with(create_event(), [](auto& e) { e.payload.task.shared_assets = {{asset_id(1), 2}}; }), false},
        {"asset of this epoch", with(create_event(), [](auto& e) { e.payload.task.shared_assets = {{asset_id(1), 1}}; }), true},
    };
    for (auto const& c : cases) {
        auto r = validate_event(c.event);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage) << c.what; }
    }
}

// Filled by position, so the order must follow the struct's members. The asset refs are derived
// from the task because decoding compares them with the ones in the event.
TaskSyncV2OperationHeader header_of(TaskSyncV2Event const& e) {
    return {e.project, e.op_id, e.actor_device, e.op_class, *asset_refs_from_projection(e.payload.task),
            e.actor_seq, e.generation, e.key_epoch, e.schema};
}

TEST(TaskSyncEvents, EncodeDecodeAgainstHeader) {
    auto e = create_event();
    e.payload.task.shared_assets = {{asset_id(1), 1}, {asset_id(2), 1}};
    std::sort(e.payload.task.shared_assets.begin(), e.payload.task.shared_assets.end(),
              [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    auto text = encode_canonical_event(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("previous_generation"), std::string::npos);
    auto header = header_of(e);
    auto back = decode_canonical_event(*text, header);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);

    // Each header differs from the event in one place. Reversing the refs keeps the same ids and
    // still fails, so their order counts too.
    std::vector<TaskSyncV2OperationHeader> wrong(5, header);
    wrong[0].actor_seq = 1;
    wrong[1].op_class = "task.fields.patch";
    wrong[2].project = kTask;
    std::reverse(wrong[3].asset_refs.begin(), wrong[3].asset_refs.end());
    wrong[4].asset_refs.pop_back();
    for (auto const& h : wrong) EXPECT_EQ(decode_canonical_event(*text, h).error(), kClosedSchemaMessage);

    Json extra = *check_canonical_text(*text);
    extra["payload"]["x"] = 1u;
    Json v3 = *check_canonical_text(*text);
    v3["v"] = 3u;
    // canonicalize makes the altered text canonical again, so the refusal comes from the unknown
    // key or the version, not from the spelling.
    for (auto const& j : {extra, v3}) EXPECT_FALSE(decode_canonical_event(*canonicalize(j), header));

    auto huge = create_event();
    // Two texts of 131072 bytes make 262144, above the 196568 bytes that check_canonical_text
    // accepts.
    huge.payload.task.details = std::string(131072, 'd');
    huge.payload.task.spec = std::string(131072, 's');
    EXPECT_EQ(encode_canonical_event(huge).error(), kClosedSchemaMessage);
}

TEST(TaskSyncEvents, MergeByRank) {
    TaskSyncV2BoardState board;
    EXPECT_FALSE(*apply_event(board, create_event()));
    auto const stored = board.tasks.at(kTask);
    EXPECT_TRUE(*apply_event(board, create_event()));  // a second create is stale
    TaskSyncV2BoardState empty;
    // A patch does not create a missing task; it counts as stale.
    EXPECT_TRUE(*apply_event(empty, patch(stored, kDevice, kOp2, {"title", "updatedAt"}, 2)));
    EXPECT_TRUE(empty.tasks.empty());

    // Same version on title from two devices: the higher device id wins in
    // either arrival order.
    auto low = patch(stored, kDevice, kOp2, {"title", "updatedAt"}, 2);
    low.payload.task.title = "low";
    auto high = patch(stored, kDeviceB, kOp2, {"title", "updatedAt"}, 2);
    high.payload.task.title = "high";
    for (bool low_first : {true, false}) {
        auto b = board;
        auto first = low_first ? low : high, second = low_first ? high : low;
        EXPECT_FALSE(*apply_event(b, first));
        // Both events offer version 2 for both fields, so the device id decides. If low came
        // first, high still takes the fields and the result is false; if high came first, low wins
        // nothing and is stale.
        EXPECT_EQ(*apply_event(b, second), low_first ? false : true);
        EXPECT_EQ(b.tasks.at(kTask).task.title, "high");
    }

    // Higher title version, lower updatedAt version: takes title only.
    auto b = board;
    auto newer = patch(stored, kDevice, kOp2, {"title", "updatedAt"}, 3);
    newer.payload.task.title = "three";
    newer.payload.task.updated_at = 30;
    ASSERT_FALSE(*apply_event(b, newer));
    auto mixed = patch(b.tasks.at(kTask), kDeviceB, kOp2, {"title", "updatedAt"}, 4);
    mixed.payload.task.title = "four";
    mixed.payload.task.updated_at = 1;
    // Lowers the version of updatedAt alone. Title offers 4 against a stored 3 and wins; updatedAt
    // offers 2 against 3 and loses, keeping its value 30 and its old writer. One winning field is
    // enough for the event not to be stale.
    mixed.payload.task.field_versions["updatedAt"] = 2;
    EXPECT_FALSE(*apply_event(b, mixed));
    EXPECT_EQ(b.tasks.at(kTask).task.title, "four");
    EXPECT_EQ(b.tasks.at(kTask).task.updated_at, 30u);
    EXPECT_EQ(b.tasks.at(kTask).field_writers.at("updatedAt").actor_device, kDevice);
}

TEST(TaskSyncEvents, GenerationsDeleteAndRestore) {
    TaskSyncV2BoardState board;
    ASSERT_FALSE(*apply_event(board, create_event()));
    auto gen1 = board.tasks.at(kTask);
    auto del = patch(gen1, kDevice, kOp2, {"tombstone", "updatedAt"}, 2, "task.delete");
    del.payload.task.tombstone = true;
    ASSERT_FALSE(*apply_event(board, del));
    EXPECT_TRUE(board.tasks.at(kTask).task.tombstone);
    // A same-generation patch still merges into the tombstoned task.
    auto after_delete = patch(board.tasks.at(kTask), kDeviceB, kOp2, {"title", "updatedAt"}, 3);
    after_delete.payload.task.title = "edited";
    EXPECT_FALSE(*apply_event(board, after_delete));

    // With an empty list patch() stamps nothing, so the version 0 has no effect. The loop below
    // marks the versioned fields as written at 5.
    auto restore = patch(board.tasks.at(kTask), kDevice, kOp, {}, 0, "task.restore");
    restore.payload.changed_fields.clear();
    for (auto f : kVersionedFields) {
        restore.payload.changed_fields.emplace_back(f);
        restore.payload.task.field_versions[std::string(f)] = 5;
        restore.payload.field_writers[std::string(f)] = {kDevice, kOp};
    }
    restore.payload.task.tombstone = false;
    // 3 after 2 is valid in itself, but the stored task is at generation 1, so the event is stale
    // and not an error.
    restore.payload.task.generation = 3;
    restore.payload.previous_generation = 2;
    EXPECT_TRUE(*apply_event(board, restore));  // the task is at generation 1
    restore.payload.task.generation = 2;
    restore.payload.previous_generation = 1;
    EXPECT_FALSE(*apply_event(board, restore));
    EXPECT_EQ(board.tasks.at(kTask).task.generation, 2u);
    // The task is now at generation 2 and no longer matches the event's previous generation of 1.
    EXPECT_TRUE(*apply_event(board, restore));  // applied again: stale
    // Version 9 is above the stored 5, yet the event is stale: the generation outranks field
    // versions.
    auto old = patch(gen1, kDeviceB, kOp2, {"title", "updatedAt"}, 9);
    EXPECT_TRUE(*apply_event(board, old));  // made in generation 1
}

TEST(TaskSyncEvents, RefusedMergeLeavesBoard) {
    // A stored task whose writer map is missing a field the operation does not
    // change makes the merged task invalid; the board stays as it was.
    TaskSyncV2BoardState board;
    ASSERT_FALSE(*apply_event(board, create_event()));
    board.tasks.at(kTask).field_writers.erase("details");
    auto before = board;
    // Built from full_task() and not from the altered board, so the event itself is valid and the
    // error arises in the merge.
    auto e = patch(full_task(), kDevice, kOp2, {"title", "updatedAt"}, 2);
    EXPECT_EQ(apply_event(board, e).error(), kClosedSchemaMessage);
    EXPECT_EQ(board, before);
}

}  // namespace
}  // namespace ravel::task_sync
