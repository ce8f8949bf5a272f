/*
 * Answers questions about the binding of a task board path and turns a full binding into JSON. The
 * two queries take the database lock, run in a lambda called on the spot, and wrap an SQLite error
 * once on the way out. They differ in strictness: an active binding with an older protocol is
 * returned by bound_shared_task_board but is not managed for is_task_board_sync_managed.
 */
#include "storage/shared_task_boards.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/row_reader.h"

namespace ravel {

Json shared_task_board_json(SharedTaskBoard const& b) {
    Json j = Json::object();
    j["sharedProjectId"] = b.shared_project_id;
    j["boardPath"] = b.board_path;
    j["boardTitle"] = b.board_title;
    j["role"] = b.role;
    j["ownerDisplayName"] = b.owner_display_name;
    j["membershipId"] = b.membership_id;
    j["state"] = b.state;
    j["membershipGeneration"] = b.membership_generation;
    j["keyEpoch"] = b.key_epoch;
    j["lastServerSequence"] = b.last_server_sequence;
    j["protocolVersion"] = b.protocol_version;
    j["schemaVersion"] = b.schema_version;
    j["createdAt"] = b.created_at;
    j["updatedAt"] = b.updated_at;
    return j;
}

Result<bool> is_task_board_sync_managed(Database& db, std::string_view board_path) {
    // Trimming serves only the blank test; the query binds the path as given, so a path with a
    // leading space does not match the same path stored without it.
    if (trim(board_path).empty()) return false;
    auto guard = TRY(db.lock());
    // TRY returns from the lambda rather than the function, which leaves the plain SQLite error
    // for db_error below to label.
    auto managed = [&]() -> sqlite::Result<bool> {
        auto stmt = TRY(guard.conn().prepare(
            "SELECT EXISTS(SELECT 1 FROM shared_task_boards WHERE board_path = ?1 "
            "AND protocol_version = 'task-sync-v2' AND schema_version = 2 "
            "AND state IN ('key_pending', 'active', 'paused'))"));
        TRY_VOID(stmt.bind_all(board_path));
        if (!TRY(stmt.step())) return false;
        return TRY(storage::read_flag_i64(stmt, 0));
    }();
    if (!managed) return std::unexpected(db_error("Read task-board sync guard", managed.error()));
    return *managed;
}

Result<std::optional<SharedTaskBoardBinding>> bound_shared_task_board(Database& db, std::string_view board_path) {
    auto guard = TRY(db.lock());
    auto found = [&]() -> sqlite::Result<std::optional<SharedTaskBoardBinding>> {
        auto stmt = TRY(guard.conn().prepare(
            "SELECT shared_project_id, board_path, role, state, protocol_version, schema_version "
            "FROM shared_task_boards WHERE board_path = ?1 AND state NOT IN ('left', 'revoked')"));
        TRY_VOID(stmt.bind_all(board_path));
        // No row is a normal answer and becomes an empty optional, not an error; only the first
        // matching row is read.
        if (!TRY(stmt.step())) return std::nullopt;
        SharedTaskBoardBinding b;
        // Column numbers follow the SELECT list above, so the two must be changed together.
        b.shared_project_id = TRY(storage::read_text(stmt, 0));
        b.board_path = TRY(storage::read_text(stmt, 1));
        b.role = TRY(storage::read_text(stmt, 2));
        b.state = TRY(storage::read_text(stmt, 3));
        b.protocol_version = TRY(storage::read_text(stmt, 4));
        b.schema_version = TRY(storage::read_i64(stmt, 5));
        return b;
    }();
    if (!found) return std::unexpected(db_error("Query shared_task_boards", found.error()));
    return std::move(*found);
}

}  // namespace ravel
