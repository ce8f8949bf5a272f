#include "storage/shared_task_boards.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/row_reader.h"

namespace ravel {

namespace {

constexpr std::string_view kBoardColumns =
    "shared_project_id, board_path, board_title, role, owner_display_name, membership_id, state, "
    "membership_generation, key_epoch, last_server_sequence, protocol_version, schema_version, created_at, "
    "updated_at";

sqlite::Result<SharedTaskBoard> map_shared_task_board(sqlite::Statement const& s) {
    using namespace storage;
    SharedTaskBoard b;
    b.shared_project_id = TRY(read_text(s, 0));
    b.board_path = TRY(read_text(s, 1));
    b.board_title = TRY(read_text(s, 2));
    b.role = TRY(read_text(s, 3));
    b.owner_display_name = TRY(read_text(s, 4));
    b.membership_id = TRY(read_text(s, 5));
    b.state = TRY(read_text(s, 6));
    b.membership_generation = TRY(read_i64(s, 7));
    b.key_epoch = TRY(read_i64(s, 8));
    b.last_server_sequence = TRY(read_i64(s, 9));
    b.protocol_version = TRY(read_text(s, 10));
    b.schema_version = TRY(read_i64(s, 11));
    b.created_at = TRY(read_i64(s, 12));
    b.updated_at = TRY(read_i64(s, 13));
    return b;
}

sqlite::Result<void> write_board_row(sqlite::Connection& conn, SharedTaskBoard const& b) {
    auto stmt = TRY(conn.prepare(fmt::format(
        "INSERT INTO shared_task_boards ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(shared_project_id) DO UPDATE SET board_path = excluded.board_path, "
        "board_title = excluded.board_title, role = excluded.role, owner_display_name = excluded.owner_display_name, "
        "membership_id = excluded.membership_id, state = excluded.state, "
        "membership_generation = excluded.membership_generation, key_epoch = excluded.key_epoch, "
        "last_server_sequence = excluded.last_server_sequence, protocol_version = excluded.protocol_version, "
        "schema_version = excluded.schema_version, created_at = excluded.created_at, updated_at = excluded.updated_at",
        kBoardColumns)));
    TRY_VOID(stmt.bind_all(b.shared_project_id, b.board_path, b.board_title, b.role, b.owner_display_name,
                           b.membership_id, b.state, b.membership_generation, b.key_epoch, b.last_server_sequence,
                           b.protocol_version, b.schema_version, b.created_at, b.updated_at));
    TRY(stmt.run());
    return {};
}

sqlite::Result<void> run_for_share(sqlite::Connection& conn, std::string_view sql, std::string const& id) {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(id));
    TRY(stmt.run());
    return {};
}

// Replaces the board's tasks and row, then lets finish write or clear the
// reconstruction; all inside one transaction.
template <class Finish>
Result<void> replace_projection(Database& db, SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
                                Finish finish) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(db_error("Begin shared board projection", tx.error()));
    // Which session completed a task is this device's own record: it survives the replacement.
    std::map<std::string, std::string> completed_sessions;
    auto rows = [&]() -> sqlite::Result<void> {
        auto read = TRY(conn.prepare(
            "SELECT id, completed_session_id FROM project_tasks WHERE project_path = ?1 AND completed_session_id != ''"));
        TRY_VOID(read.bind_all(board.board_path));
        while (TRY(read.step())) completed_sessions.emplace(TRY(storage::read_text(read, 0)), TRY(storage::read_text(read, 1)));
        auto stmt = TRY(conn.prepare("DELETE FROM project_tasks WHERE project_path = ?1"));
        TRY_VOID(stmt.bind_all(board.board_path));
        TRY(stmt.run());
        return write_board_row(conn, board);
    }();
    if (!rows) return std::unexpected(db_error("Replace shared board projection", rows.error()));
    for (auto const& task : tasks) {
        auto kept = completed_sessions.find(task.id);
        if (kept == completed_sessions.end() || !task.completed_session_id.empty()) {
            TRY_VOID(upsert_project_task_on(conn, task));
            continue;
        }
        ProjectTask with_session = task;
        with_session.completed_session_id = kept->second;
        TRY_VOID(upsert_project_task_on(conn, with_session));
    }
    if (auto done = finish(conn); !done) return std::unexpected(db_error("Replace shared board reconstruction", done.error()));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit shared board projection", committed.error()));
    return {};
}

}  // namespace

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

Result<std::vector<SharedTaskBoard>> list_shared_task_boards(Database& db) {
    auto guard = TRY(db.lock());
    auto listed = [&]() -> sqlite::Result<std::vector<SharedTaskBoard>> {
        auto stmt = TRY(guard.conn().prepare(fmt::format(
            "SELECT {} FROM shared_task_boards WHERE protocol_version = 'task-sync-v2' AND schema_version = 2 "
            "ORDER BY updated_at DESC, shared_project_id ASC",
            kBoardColumns)));
        std::vector<SharedTaskBoard> boards;
        while (TRY(stmt.step())) boards.push_back(TRY(map_shared_task_board(stmt)));
        return boards;
    }();
    if (!listed) return std::unexpected(db_error("Query shared_task_boards", listed.error()));
    return std::move(*listed);
}

Result<void> upsert_shared_task_board(Database& db, SharedTaskBoard const& board) {
    auto guard = TRY(db.lock());
    if (auto done = write_board_row(guard.conn(), board); !done)
        return std::unexpected(db_error("Upsert shared_task_board", done.error()));
    return {};
}

Result<void> replace_shared_task_board_projection(Database& db, SharedTaskBoard const& board,
                                                  std::vector<ProjectTask> const& tasks) {
    return replace_projection(db, board, tasks, [&](sqlite::Connection& conn) {
        return run_for_share(conn, "DELETE FROM task_sync_reconstruction_state WHERE shared_project_id = ?1",
                             board.shared_project_id);
    });
}

Result<void> replace_shared_task_board_projection_with_reconstruction(Database& db, SharedTaskBoard const& board,
                                                                      std::vector<ProjectTask> const& tasks,
                                                                      TaskSyncReconstructionState const& state) {
    return replace_projection(db, board, tasks, [&](sqlite::Connection& conn) -> sqlite::Result<void> {
        auto stmt = TRY(conn.prepare(
            "INSERT INTO task_sync_reconstruction_state (shared_project_id, canonical_state, high_water, "
            "membership_generation, key_epoch, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(shared_project_id) DO UPDATE SET canonical_state = excluded.canonical_state, "
            "high_water = excluded.high_water, membership_generation = excluded.membership_generation, "
            "key_epoch = excluded.key_epoch, updated_at = excluded.updated_at"));
        TRY_VOID(stmt.bind_all(state.shared_project_id, state.canonical_state, state.high_water,
                               state.membership_generation, state.key_epoch, state.updated_at));
        TRY(stmt.run());
        return {};
    });
}

Result<void> delete_owner_shared_task_board_binding(Database& db, SharedTaskBoard const& board) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Immediate);
    if (!tx) return std::unexpected(db_error("Begin owner binding release", tx.error()));
    auto removed = [&]() -> sqlite::Result<int> {
        auto stmt = TRY(conn.prepare(
            "DELETE FROM shared_task_boards WHERE shared_project_id = ?1 AND board_path = ?2 AND role = 'owner'"));
        TRY_VOID(stmt.bind_all(board.shared_project_id, board.board_path));
        return stmt.run();
    }();
    if (!removed) return std::unexpected(db_error("Delete owner shared_task_board", removed.error()));
    if (*removed != 1)
        return std::unexpected(
            AppError::database("The local owner board binding changed before unsharing could finish."));
    for (std::string_view table : {"task_sync_outbox", "task_sync_inbox", "task_sync_cursors",
                                   "task_sync_reconstruction_state", "task_sync_actor_sequences"}) {
        if (auto done = run_for_share(conn, fmt::format("DELETE FROM {} WHERE shared_project_id = ?1", table),
                                      board.shared_project_id);
            !done)
            return std::unexpected(db_error("Delete shared board journal", done.error()));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit owner binding release", committed.error()));
    return {};
}

Result<bool> is_task_board_sync_managed(Database& db, std::string_view board_path) {
    if (trim(board_path).empty()) return false;
    auto guard = TRY(db.lock());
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
        if (!TRY(stmt.step())) return std::nullopt;
        SharedTaskBoardBinding b;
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
