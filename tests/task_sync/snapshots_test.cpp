/*
 * Tests a whole board snapshot: its rules, its canonical text, the attachment list and state hash
 * derived from it, and decoding that text against a header. The builders grow from an empty board
 * to one with two tasks, and a further helper derives the matching header from a snapshot.
 * Decoding recomputes nothing from trust in the header: the tests alter one header value or the
 * text at a time and expect a refusal.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "task_sync/canonical_json.h"
#include "task_sync/fixtures.h"
#include "task_sync/snapshots.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

// Sorts after kTask, which the two-task board relies on because tasks must ascend strictly by id.
constexpr char kTask2[] = "88888888-8888-4888-8888-888888888888";

// Sets only the project, generation and epoch; the remaining fields keep the defaults of the
// struct, visible in the EmptyBoard text as high_water 0, kind "snapshot", schema 2 and v 2.
TaskSyncV2Snapshot empty_snapshot() {
    TaskSyncV2Snapshot s;
    s.project = kProject;
    s.membership_generation = 1;
    s.key_epoch = 1;
    return s;
}

TaskSyncV2Snapshot two_tasks() {
    auto s = empty_snapshot();
    s.tasks = {full_task(kTask), full_task(kTask2)};
    // The two tasks get different assets because one asset shared by two tasks makes
    // asset_refs_from_snapshot fail.
    s.tasks[0].task.shared_assets = {{asset_id(1), 1}};
    s.tasks[1].task.shared_assets = {{asset_id(2), 1}};
    return s;
}

// Derives the state hash and refs from the snapshot itself, so the header fits it. The snapshot
// must be valid, since both results are dereferenced unchecked.
TaskSyncV2SnapshotHeader header_for(TaskSyncV2Snapshot const& s) {
    return {s.project, kDevice, *snapshot_state_hash(s), *asset_refs_from_snapshot(s), s.high_water,
            s.membership_generation, s.key_epoch, 2};
}

TEST(TaskSyncSnapshots, EmptyBoard) {
    auto s = empty_snapshot();
    EXPECT_TRUE(validate_snapshot(s)->tasks.empty());
    EXPECT_EQ(*encode_canonical_snapshot(s), std::string(R"({"high_water":0,"key_epoch":1,"kind":"snapshot",)"
                                                         R"("membership_generation":1,"project":")") +
                                                 kProject + R"(","schema":2,"tasks":[],"v":2})");
    EXPECT_TRUE(asset_refs_from_snapshot(s)->empty());
}

TEST(TaskSyncSnapshots, Rules) {
    struct Case {
        char const* what;
        void (*change)(TaskSyncV2Snapshot&);
        bool ok;
    };
    Case const cases[] = {
        {"two ascending", [](auto&) {}, true},
        {"v 1", [](auto& s) { s.v = 1; }, false},
        {"schema 1", [](auto& s) { s.schema = 1; }, false},
        {"kind case", [](auto& s) { s.kind = "Snapshot"; }, false},
        {"generation 0", [](auto& s) { s.membership_generation = 0; }, false},
        {"epoch 0", [](auto& s) { s.key_epoch = 0; }, false},
        {"max counters", [](auto& s) { s.high_water = s.membership_generation = s.key_epoch = kMaxUint53; for (auto& t : s.tasks) t.task.shared_assets.clear(); }, true},
        {"high water over", [](auto& s) { s.high_water = kMaxUint53 + 1; }, false},
        {"descending", [](auto& s) { std::swap(s.tasks[0], s.tasks[1]); }, false},
        {"same id", [](auto& s) { s.tasks[1] = s.tasks[0]; }, false},
        {"invalid task", [](auto& s) { s.tasks[1].task.status = "x"; }, false},
        {"bad project", [](auto& s) { s.project = "P"; }, false},
    };
    for (auto const& c : cases) {
        // Each case alters a newly built board, so swapped or invalid tasks do not carry over.
        auto s = two_tasks();
        c.change(s);
        auto r = validate_snapshot(s);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage) << c.what; }
    }
    auto many = empty_snapshot();
    many.tasks.resize(10001);  // refused by count before any task is looked at
    EXPECT_FALSE(validate_snapshot(many));
}

TEST(TaskSyncSnapshots, AttachmentReferences) {
    auto s = two_tasks();
    EXPECT_EQ(*asset_refs_from_snapshot(s), (std::vector<std::string>{asset_id(1), asset_id(2)}));
    // Each task is still valid alone; the refusal comes from asset 1 appearing in both.
    s.tasks[1].task.shared_assets = {{asset_id(1), 1}};
    EXPECT_EQ(asset_refs_from_snapshot(s).error(), kClosedSchemaMessage);
    auto wide = empty_snapshot();
    for (int i = 0; i < 257; ++i) {
        auto t = full_task();
        Key32 k{};
        // Spreads the index over two bytes to keep 257 ids distinct: 256 becomes 0 and 1, whereas
        // a single byte would wrap to 0 and repeat the first id.
        k[0] = static_cast<std::uint8_t>(i & 0xff);
        k[1] = static_cast<std::uint8_t>(i >> 8);
        t.task.shared_assets = {{encode_base64url(k), 1}};
        wide.tasks.push_back(t);
    }
    EXPECT_FALSE(asset_refs_from_snapshot(wide));
    // 256 refs pass where 257 did not. The tasks here all share one id, so this function does not
    // apply the task order rule.
    wide.tasks.pop_back();
    EXPECT_TRUE(asset_refs_from_snapshot(wide));
}

TEST(TaskSyncSnapshots, DecodeAgainstHeader) {
    auto s = two_tasks();
    auto text = *encode_canonical_snapshot(s);
    auto header = header_for(s);
    auto board = decode_canonical_snapshot(text, header);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->tasks.size(), 2u);
    auto other_creator = header;
    other_creator.creator_device = kOp;
    // The snapshot has no creator field to compare, so a different creator_device in the header
    // does not stop decoding.
    EXPECT_TRUE(decode_canonical_snapshot(text, other_creator));

    std::vector<TaskSyncV2SnapshotHeader> wrong(4, header);
    wrong[0].high_water = 1;
    wrong[1].state_hash = *snapshot_state_hash(empty_snapshot());
    // Reversing the refs keeps the same set, so this refusal shows that their order counts as
    // well.
    std::reverse(wrong[2].asset_refs.begin(), wrong[2].asset_refs.end());
    wrong[3].asset_refs.pop_back();
    for (auto const& h : wrong) EXPECT_EQ(decode_canonical_snapshot(text, h).error(), kClosedSchemaMessage);

    Json value = *check_canonical_text(text);
    Json extra = value;
    extra["x"] = 1u;
    Json missing = value;
    missing.erase("tasks");
    // The extra and missing variants are canonical text with the wrong fields, while the newline
    // and pretty variants hold the right value in the wrong bytes. Both kinds are refused.
    for (std::string const& t : {text + "\n", dump_json(value.at("tasks")), *canonicalize(extra), *canonicalize(missing),
                                 dump_json_pretty(value)})
        EXPECT_EQ(decode_canonical_snapshot(t, header).error(), kClosedSchemaMessage);
}

TEST(TaskSyncSnapshots, StateHashCoversEverything) {
    auto s = two_tasks();
    auto base = *snapshot_state_hash(s);
    EXPECT_EQ(*snapshot_state_hash(two_tasks()), base);
    auto a = s, b = s, c = s;
    a.high_water = 1;
    b.tasks[0].task.title = "other";
    // Only writer metadata changes here, and no visible task content, yet the hash must still
    // differ.
    c.tasks[0].field_writers["title"].op_id = kTask2;
    for (auto const& x : {a, b, c}) EXPECT_NE(*snapshot_state_hash(x), base);
    auto big = empty_snapshot();
    auto t = full_task();
    // A details text of 131072 bytes is accepted for a single task, but with an equally long spec
    // the two reach 262144 bytes before any other JSON, and the encoding is refused. The state
    // hash reports the same error.
    t.task.details = std::string(131072, 'd');
    t.task.spec = std::string(131072, 's');
    big.tasks = {t};
    EXPECT_EQ(encode_canonical_snapshot(big).error(), kClosedSchemaMessage);
    EXPECT_EQ(snapshot_state_hash(big).error(), kClosedSchemaMessage);
}

}  // namespace
}  // namespace ravel::task_sync
