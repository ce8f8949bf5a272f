/*
 * Pins down what a valid task record is and how records are read, ordered and written. The rule
 * table changes a complete sample task and runs the validator on it, while the reader tests start
 * from JSON text and expect exact errors for missing, unknown and duplicate fields. The remaining
 * tests separate two output forms, canonical text with sorted keys and compact text in a fixed
 * field order, and check two list helpers. Validation and reading are separate steps here: the
 * table never goes through JSON.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "task_sync/canonical_json.h"
#include "task_sync/fixtures.h"
#include "task_sync/records.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

TEST(TaskSyncRecords, StateTaskRules) {
    struct Case {
        char const* what;
        // The cases are captureless lambdas, which convert to this plain function pointer; a
        // lambda that captured a local would not compile here.
        void (*change)(TaskSyncV2StateTask&);
        bool ok;
    };
    // Repeats the three-byte UTF-8 euro sign, so that character count and byte count differ.
    auto three_byte = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\xe2\x82\xac";
        return s;
    };
    // 2731 characters make 2731 * 3 = 8193 bytes, one over the title limit of 8192, so the limit
    // counts bytes. The string is static because a captureless lambda may still use a static
    // local.
    static std::string const title_2731 = three_byte(2731);
    // Versions live in task.field_versions and writers in field_writers, and the two must agree by
    // key. Version 0 must have no writer, a version above 0 needs one, and a writer without a
    // version is refused. For example, title at 0 passes only once its writer is erased as well,
    // and title at 5 fails without one. Two empty maps agree and pass.
    Case const cases[] = {
        {"valid", [](auto&) {}, true},
        {"title 8192", [](auto& t) { t.task.title = std::string(8192, 'x'); }, true},
        {"title 8193", [](auto& t) { t.task.title = std::string(8193, 'x'); }, false},
        {"title 2731 three-byte", [](auto& t) { t.task.title = title_2731; }, false},
        {"details 131072", [](auto& t) { t.task.details = std::string(131072, 'x'); }, true},
        {"details 131073", [](auto& t) { t.task.details = std::string(131073, 'x'); }, false},
        {"spec 131073", [](auto& t) { t.task.spec = std::string(131073, 'x'); }, false},
        {"note 32768", [](auto& t) { t.task.completion_note = std::string(32768, 'x'); }, true},
        {"note 32769", [](auto& t) { t.task.completion_note = std::string(32769, 'x'); }, false},
        {"merged 8193", [](auto& t) { t.task.merged_into = std::string(8193, 'x'); }, false},
        {"position empty", [](auto& t) { t.task.position.clear(); }, false},
        {"position 128", [](auto& t) { t.task.position = std::string(128, 'p'); }, true},
        {"position 129", [](auto& t) { t.task.position = std::string(129, 'p'); }, false},
        {"generation 0", [](auto& t) { t.task.generation = 0; }, false},
        {"generation max", [](auto& t) { t.task.generation = kMaxUint53; }, true},
        {"generation over", [](auto& t) { t.task.generation = kMaxUint53 + 1; }, false},
        {"created 0", [](auto& t) { t.task.created_at = 0; }, true},
        {"updated over", [](auto& t) { t.task.updated_at = kMaxUint53 + 1; }, false},
        {"percent 100", [](auto& t) { t.task.completion_percent = 100; }, true},
        {"percent 101", [](auto& t) { t.task.completion_percent = 101; }, false},
        {"completed over", [](auto& t) { t.task.completed_at = kMaxUint53 + 1; }, false},
        {"status case", [](auto& t) { t.task.status = "Todo"; }, false},
        {"status hyphen", [](auto& t) { t.task.status = "in-progress"; }, false},
        {"status empty", [](auto& t) { t.task.status.clear(); }, false},
        {"parent upper", [](auto& t) { t.task.parent_task_id = "AAAAAAAA-1111-4111-8111-111111111111"; }, false},
        {"parent set", [](auto& t) { t.task.parent_task_id = kProject; }, true},
        {"owner bad", [](auto& t) { t.task.owner_membership_id = "x"; }, false},
        {"257 assets", [](auto& t) { t.task.shared_assets.assign(257, {asset_id(1), 1}); }, false},
        {"same asset", [](auto& t) { t.task.shared_assets = {{asset_id(1), 1}, {asset_id(1), 1}}; }, false},
        {"descending assets", [](auto& t) { t.task.shared_assets = {{asset_id(2), 1}, {asset_id(1), 1}}; }, false},
        {"asset epoch 0", [](auto& t) { t.task.shared_assets = {{asset_id(1), 0}}; }, false},
        {"version key id", [](auto& t) { t.task.field_versions["id"] = 0; }, false},
        {"version key generation", [](auto& t) { t.task.field_versions["generation"] = 0; }, false},
        {"version 0 no writer", [](auto& t) { t.task.field_versions["title"] = 0; t.field_writers.erase("title"); }, true},
        {"version 0 with writer", [](auto& t) { t.task.field_versions["title"] = 0; }, false},
        {"version 5 no writer", [](auto& t) { t.task.field_versions["title"] = 5; t.field_writers.erase("title"); }, false},
        {"writer op id", [](auto& t) { t.field_writers["title"].op_id = "nope"; }, false},
        {"writer without version", [](auto& t) { t.task.field_versions.erase("title"); }, false},
        {"both maps empty", [](auto& t) { t.task.field_versions.clear(); t.field_writers.clear(); }, true},
    };
    for (auto const& c : cases) {
        // Cases edit the task in place, so each needs its own copy; otherwise one case's bad value
        // would fail the cases after it.
        auto t = full_task();
        c.change(t);
        auto r = validate_state_task(t);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage) << c.what; }
    }
}

TEST(TaskSyncRecords, ClosedReaders) {
    auto t = full_task();
    // Writing, dumping and reading back must give an equal value, so a field lost by either the
    // writer or the reader shows up here.
    std::string text = dump_json(json::write(t));
    auto back = read_state_task(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);

    Json projection = json::write(t.task);
    // completedAt may be absent and then reads as empty, whereas needsAction is required.
    // completedAt stays erased for the second check, and the error still names only needsAction.
    projection.erase("completedAt");
    EXPECT_FALSE(read_projection(dump_json(projection))->completed_at);
    projection.erase("needsAction");
    EXPECT_EQ(read_projection(dump_json(projection)).error(), "missing field `needsAction`");
    Json extra = json::write(t.task);
    extra["color"] = "red";
    // Only the start of the message is compared, so the text after the field name can change
    // freely.
    EXPECT_TRUE(read_projection(dump_json(extra)).error().starts_with("unknown field `color`"));
    std::string twice = dump_json(json::write(t.task));
    // The duplicate is spliced into the text just after the opening brace, because a Json object
    // holds one value per key and could not express it.
    twice.insert(1, R"("title":"x",)");
    EXPECT_EQ(read_projection(twice).error(), "duplicate field `title`");
    EXPECT_FALSE(read_field_writers(R"({"title":{"actor_device":"a","op_id":"b","x":1}})"));
    // A negative or fractional number is not a counter.
    Json negative = json::write(t.task);
    negative["generation"] = -1;
    EXPECT_FALSE(read_projection(dump_json(negative)));
}

TEST(TaskSyncRecords, CanonicalOrderAndCompactWriters) {
    // Canonical text sorts keys at every level checked here: field_writers comes before task, and
    // completedAt before completionNote. Empty optionals are written as null instead of being
    // dropped.
    auto text = *canonicalize(json::write(full_task()));
    EXPECT_TRUE(text.starts_with(R"({"field_writers":{"completedAt":{"actor_device":)"));
    EXPECT_NE(text.find(R"("task":{"completedAt":null,"completionNote":"","completionPercent":null,"createdAt":0,)"),
              std::string::npos);
    TaskSyncV2RemainingEditorBootstrap e{kTask, kProject};
    // Compact text does not sort: membership_id comes first here, although member_account_id would
    // lead in sorted order.
    EXPECT_EQ(compact_text(e), std::string(R"({"membership_id":")") + kTask + R"(","member_account_id":")" + kProject + "\"}");
    // compact_text does not validate, so short values such as "c" and "h" are written as given.
    // creator_device_id leads and asset_refs ends the text, the reverse of sorted order.
    TaskSyncV2RotationSnapshotUpload u{kDevice, 2, "c", "s", "h", "sig", 7, {"a"}};
    EXPECT_EQ(compact_text(u), std::string(R"({"creator_device_id":")") + kDevice +
                                   R"(","membership_generation":2,"snapshot_ciphertext":"c","state_hash":"s",)"
                                   R"("ciphertext_sha256":"h","signature":"sig","high_water":7,"asset_refs":["a"]})");
}

TEST(TaskSyncRecords, SortsEditorsStablyAndListsAttachments) {
    std::vector<TaskSyncV2RemainingEditorBootstrap> editors = {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}};
    // Sorting is by membership_id, and entries with equal ids come out in input order: a/2 before
    // a/4, then b/1 before b/3.
    sort_remaining_editors(editors);
    std::vector<TaskSyncV2RemainingEditorBootstrap> expected = {{"a", "2"}, {"a", "4"}, {"b", "1"}, {"b", "3"}};
    EXPECT_EQ(editors, expected);
    auto a = full_task(), b = full_task(kProject);
    a.task.shared_assets = {{asset_id(2), 1}, {asset_id(3), 1}};
    b.task.shared_assets = {{asset_id(2), 1}};
    // Ids are joined in task order and repeats are kept, so asset 2, used by both tasks, appears
    // twice.
    EXPECT_EQ(attachment_ids({a, b}), (std::vector<std::string>{asset_id(2), asset_id(3), asset_id(2)}));
}

}  // namespace
}  // namespace ravel::task_sync
