/*
 * Checks the rules for a saved loop run, whose main values are stored twice: as columns of the row
 * and as fields of its JSON snapshot. Validation returns a refusal text or nothing, and compares
 * the two copies with each other. The save, load, list and delete functions are then run on a real
 * database, where blank arguments are errors but unknown ids are not.
 */
#include "run_modes/loop_snapshot.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/feature_tables_support.h"

namespace ravel::run_modes {
namespace {

// A row whose columns and snapshot agree, for tests to spoil in one place. The additional field
// shows that unknown content is accepted, and it must come back unchanged after a load.
LoopRunRow good_row() {
    LoopRunRow row{"run", "/p", "s", "running", "", 5, 7};
    row.data_json = dump_json(Json{{"schemaVersion", 1}, {"id", "run"}, {"projectPath", "/p"}, {"sessionId", "s"},
                                   {"status", "running"}, {"createdAt", 5}, {"updatedAt", 7}, {"extra", {1, 2}}});
    return row;
}

TEST(LoopSnapshotTest, RefusalsComeInTheirOrder) {
    struct Case {
        char const* name;
        // The lambdas in the table capture nothing, so they convert to plain function pointers.
        void (*change)(LoopRunRow&);
        char const* refusal;  // nullptr: accepted
    };
    // The texts also fix the order of the checks. An empty object lacks the id as well as the
    // version, yet the version is what gets reported; a changed status must first be a supported
    // one before it is compared with the snapshot.
    Case const cases[] = {
        {"valid", [](LoopRunRow&) {}, nullptr},
        {"blank id", [](LoopRunRow& r) { r.id = " \t"; }, "Loop id, project path, and session id are required"},
        {"blank session", [](LoopRunRow& r) { r.session_id = ""; }, "Loop id, project path, and session id are required"},
        {"capital status", [](LoopRunRow& r) { r.status = "Running"; }, "Unsupported loop status: Running"},
        {"trailing blank", [](LoopRunRow& r) { r.status = "paused "; }, "Unsupported loop status: paused "},
        {"negative created", [](LoopRunRow& r) { r.created_at = -1; }, "Loop timestamps are invalid"},
        {"updated before created", [](LoopRunRow& r) { r.updated_at = 4; }, "Loop timestamps are invalid"},
        {"array", [](LoopRunRow& r) { r.data_json = "[]"; }, "Loop snapshot must be a JSON object"},
        {"empty object", [](LoopRunRow& r) { r.data_json = "{}"; }, "Unsupported loop snapshot schemaVersion"},
        {"version 1.0",
         [](LoopRunRow& r) {
             // Replaces the 17 characters of the key, the colon and the 1, which relies on
             // dump_json writing no blanks. The number 1.0 is refused because the version has to
             // be a JSON integer.
             r.data_json.replace(r.data_json.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1.0");
         },
         "Unsupported loop snapshot schemaVersion"},
        {"other id", [](LoopRunRow& r) { r.id = " run "; }, "Loop snapshot field `id` does not match its indexed value"},
        {"other status", [](LoopRunRow& r) { r.status = "waiting_quota"; },
         "Loop snapshot field `status` does not match its indexed value"},
        {"created as real",
         [](LoopRunRow& r) { r.data_json.replace(r.data_json.find("\"createdAt\":5"), 13, "\"createdAt\":5.0"); },
         "Loop snapshot field `createdAt` does not match its indexed value"},
        {"updated missing",
         [](LoopRunRow& r) { r.data_json.replace(r.data_json.find("\"updatedAt\""), 11, "\"updatedAX\""); },
         "Loop snapshot field `updatedAt` does not match its indexed value"},
    };
    for (auto const& c : cases) {
        // A fresh row for each case, so one change cannot leak into the next.
        LoopRunRow row = good_row();
        c.change(row);
        auto refusal = validate_loop_snapshot(row);
        if (c.refusal)
            EXPECT_EQ(refusal.value_or("<accepted>"), c.refusal) << c.name;
        else
            EXPECT_FALSE(refusal) << c.name << ": " << *refusal;
    }
    LoopRunRow broken = good_row();
    broken.data_json = "{\"schemaVersion\":";
    // Just the prefix is compared, as the rest is the parser's own message.
    EXPECT_TRUE(validate_loop_snapshot(broken).value().starts_with("Invalid loop snapshot JSON: "));
}

TEST(LoopSnapshotTest, TheSizeLimitCountsBytesBeforeParsing) {
    LoopRunRow row = good_row();
    // Exactly at the limit: two brackets and the blanks between them. The text gets past the size
    // check and fails for being an array. One trailing blank more is still valid JSON, so the
    // refusal below can come from the size alone.
    row.data_json = "[" + std::string(kLoopSnapshotLimit - 2, ' ') + "]";
    EXPECT_EQ(validate_loop_snapshot(row).value(), "Loop snapshot must be a JSON object");
    row.data_json.push_back(' ');
    EXPECT_EQ(validate_loop_snapshot(row).value(), "Loop snapshot exceeds the 16 MiB persistence limit");
}

TEST(LoopSnapshotTest, SaveLoadListDelete) {
    test::OpenedDatabase db;
    ASSERT_TRUE(save_loop_run_state_inner(*db.db, good_row()));
    auto loaded = load_loop_run_state_inner(*db.db, "run").value().value();
    // The first 65 characters cover id to status and so fix the order of the fields.
    EXPECT_EQ(dump_json(json::write(loaded)).substr(0, 65),
              R"({"id":"run","projectPath":"/p","sessionId":"s","status":"running")");
    EXPECT_EQ(loaded.data_json, good_row().data_json);

    LoopRunRow moved = good_row();
    // Both copies of the time are moved together, so validation passes and the refusal comes from
    // the database, which does not let a stored created_at change.
    moved.created_at = 6;
    moved.data_json.replace(moved.data_json.find("\"createdAt\":5"), 13, "\"createdAt\":6");
    EXPECT_EQ(save_loop_run_state_inner(*db.db, moved).error(),
              "Failed to save Loop run: Database error: Update loop_run failed: created_at is immutable");

    EXPECT_EQ(load_loop_run_state_inner(*db.db, "  ").error(), "Loop id is required");
    // An unknown id loads as success with an empty optional, whereas a blank id is an error.
    EXPECT_FALSE(load_loop_run_state_inner(*db.db, "none").value());
    EXPECT_EQ(list_loop_run_states_inner(*db.db, " ").error(), "Project path cannot be empty when filtering loop runs");
    // Without a filter, runs are listed whatever their project.
    EXPECT_EQ(list_loop_run_states_inner(*db.db, std::nullopt).value().size(), 1u);
    // The project path is matched as text, so a trailing slash finds nothing.
    EXPECT_TRUE(list_loop_run_states_inner(*db.db, "/p/").value().empty());
    // Deleting a run that does not exist counts as success.
    EXPECT_TRUE(delete_loop_run_state_inner(*db.db, "none"));
    EXPECT_EQ(delete_loop_run_state_inner(*db.db, "").error(), "Loop id is required");
    EXPECT_TRUE(delete_loop_run_state_inner(*db.db, "run"));
    EXPECT_TRUE(list_loop_run_states_inner(*db.db, "/p").value().empty());
}

}  // namespace
}  // namespace ravel::run_modes
