/*
 * Keeps the local copy of shared task boards and the journal that syncs them, with the rows of a
 * board joined by its shared project id. Received operations are journaled as pending, listed in
 * server order, and marked applied in the same transaction that replaces the board's tasks. Local
 * edits also replace the tasks and queue their outbox rows in one transaction, and those rows are
 * later accepted or rejected. The cursor keeps acknowledged at or below applied and applied at or
 * below downloaded, so a download has to be recorded on it before its rows can be applied.
 */
#include "storage/task_sync_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "storage/database.h"
#include "task_sync/rules/asset_refs.h"

namespace ravel {

namespace {

constexpr std::string_view kUnsupportedSharedBoard = "Only task-sync-v2 shared boards can be stored locally.";

// validate_task_sync_operation accepts no class outside this list, so an operation of a new class
// can be neither journaled to the inbox nor queued to the outbox until it is added here.
constexpr std::array<std::string_view, 8> kTaskSyncOperationClasses{
    "task.create",   "task.fields.patch", "task.workflow.set",   "task.position.set",
    "task.delete",   "task.restore",      "task.assignment.set", "task.assets.set"};

// Table names cannot be bound as parameters, so they are put into the SQL text; that is fitting
// only for fixed names like these. Each table is cleared by its shared_project_id column.
constexpr std::array<std::string_view, 5> kTaskSyncJournalTableNames{"task_sync_outbox", "task_sync_inbox", "task_sync_cursors",
                                                         "task_sync_reconstruction_state",
                                                         "task_sync_actor_sequences"};

// map_task_sync_operation reads these by position, 0 to 11, and the outbox insert binds them as ?1
// to ?12. A change in the order here has to be made in both of those places too.
constexpr char const* kTaskSyncOperationColumns =
    "shared_project_id, operation_id, actor_device_id, actor_sequence, membership_generation, key_epoch, "
    "schema_version, operation_class, ciphertext, ciphertext_hash, signature, asset_refs_json";

// created_at is absent from the update part, so a binding that exists keeps its first created_at
// whatever the caller passes, while every other column except the key is overwritten.
constexpr char const* kSharedBoardBindingUpsert =
    "INSERT INTO shared_task_boards (shared_project_id, board_path, board_title, role, owner_display_name, "
    "membership_id, state, membership_generation, key_epoch, last_server_sequence, protocol_version, "
    "schema_version, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(shared_project_id) DO UPDATE SET board_path = excluded.board_path, "
    "board_title = excluded.board_title, role = excluded.role, owner_display_name = excluded.owner_display_name, "
    "membership_id = excluded.membership_id, state = excluded.state, "
    "membership_generation = excluded.membership_generation, key_epoch = excluded.key_epoch, "
    "last_server_sequence = excluded.last_server_sequence, protocol_version = excluded.protocol_version, "
    "schema_version = excluded.schema_version, updated_at = excluded.updated_at";

// Writes the three marks as given, without comparing them with the stored ones. The checks are in
// the callers, and restart_journal_at depends on this to move a cursor back.
constexpr char const* kTaskSyncCursorUpsert =
    "INSERT INTO task_sync_cursors (shared_project_id, downloaded_high_water, applied_high_water, "
    "acknowledged_high_water, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(shared_project_id) DO UPDATE SET "
    "downloaded_high_water = excluded.downloaded_high_water, applied_high_water = excluded.applied_high_water, "
    "acknowledged_high_water = excluded.acknowledged_high_water, updated_at = excluded.updated_at";

Result<void> refuse_task_sync(std::string_view text) { return std::unexpected(AppError::database(std::string(text))); }

bool is_supported_board(SharedTaskBoard const& b) { return b.protocol_version == "task-sync-v2" && b.schema_version == 2; }

/// One prepared statement run with its bindings.
template <class... A>
sqlite::Result<int> run_sync_statement(sqlite::Connection& conn, std::string_view sql, A const&... args) {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(args...));
    // The result is the number of rows changed; the removal of an owner binding and the acceptance
    // of an operation decide by it.
    return stmt.run();
}

sqlite::Result<int> write_board_binding(sqlite::Connection& conn, SharedTaskBoard const& b) {
    return run_sync_statement(conn, kSharedBoardBindingUpsert, b.shared_project_id, b.board_path, b.board_title, b.role,
                         b.owner_display_name, b.membership_id, b.state, b.membership_generation, b.key_epoch,
                         b.last_server_sequence, b.protocol_version, b.schema_version, b.created_at, b.updated_at);
}

sqlite::Result<int> write_sync_cursor(sqlite::Connection& conn, TaskSyncCursor const& c) {
    return run_sync_statement(conn, kTaskSyncCursorUpsert, c.shared_project_id, c.downloaded_high_water, c.applied_high_water,
                         c.acknowledged_high_water, c.updated_at);
}

// The statement must select kTaskSyncOperationColumns first; further columns may follow, as the
// inbox listing does with server_sequence.
TaskSyncOperation map_task_sync_operation(sqlite::Statement const& s) {
    return TaskSyncOperation{s.column_text(0),  s.column_text(1),  s.column_text(2), s.column_int64(3),
                             s.column_int64(4), s.column_int64(5), s.column_int64(6), s.column_text(7),
                             s.column_text(8),  s.column_text(9),  s.column_text(10), s.column_text(11)};
}

// nullopt means the board has no cursor row yet. Callers put zeros in its place, so a new board
// starts from 0.
sqlite::Result<std::optional<TaskSyncCursor>> read_sync_cursor(sqlite::Connection& conn, std::string_view board) {
    auto stmt = TRY(conn.prepare(
        "SELECT shared_project_id, downloaded_high_water, applied_high_water, acknowledged_high_water, updated_at "
        "FROM task_sync_cursors WHERE shared_project_id = ?1"));
    TRY_VOID(stmt.bind_all(board));
    if (!TRY(stmt.step())) return std::nullopt;
    return TaskSyncCursor{stmt.column_text(0), stmt.column_int64(1), stmt.column_int64(2), stmt.column_int64(3),
                          stmt.column_int64(4)};
}

// A high water of 0 is accepted, but generation and key epoch start at 1 and the state text may
// not be empty.
bool reconstruction_valid(TaskSyncReconstructionState const& s) {
    return !s.shared_project_id.empty() && !s.canonical_state.empty() && s.high_water >= 0 &&
           s.membership_generation > 0 && s.key_epoch > 0;
}

// The state and the binding must name the same point: same generation and epoch, and a high water
// equal to the binding's last_server_sequence. Otherwise the two rows written together would
// disagree about how far the board has come.
bool reconstruction_describes(TaskSyncReconstructionState const& s, SharedTaskBoard const& b) {
    return s.shared_project_id == b.shared_project_id && s.membership_generation == b.membership_generation &&
           s.key_epoch == b.key_epoch && s.high_water == b.last_server_sequence;
}

/// The optional parts of a projection replacement.
struct SharedProjectionExtras {
    // Null means more than no change: the stored reconstruction of the board is then deleted. The
    // pointer is not owned and has to outlive the call.
    TaskSyncReconstructionState const* reconstruction = nullptr;
    std::optional<std::pair<std::int64_t, std::int64_t>> inbox_application;  ///< applied high water, applied time
    std::vector<TaskSyncOperation> const* outbox = nullptr;
    std::int64_t outbox_time = 0;
    // When set, the stored canonical state has to equal this text or nothing is written; it
    // catches an edit that was prepared from a state that has since been replaced.
    std::optional<std::string_view> expected_canonical_state;
    /// Retires the pending outbox operations of any other generation or key
    /// epoch than the reconstruction's: sealed under a retired key, the
    /// service can never accept them, and left pending they would stop every
    /// later flush of the board.
    bool retire_other_epochs = false;
    /// Restarts the board's inbox and cursor at the reconstruction's high
    /// water: a board rebuilt from a snapshot must apply again whatever the
    /// service recorded after it, and rows left applied above it would never
    /// be downloaded or applied again.
    bool restart_journal = false;
};

/// The inbox rows and the cursor of a board brought to high_water: rows up to
/// it count as applied (the snapshot holds them), rows after it are dropped,
/// and the cursor's downloaded and applied high water are high_water.
Result<void> restart_journal_at(sqlite::Connection& conn, std::string const& board_id, std::int64_t high_water,
                                std::int64_t now) {
    // Only pending rows change, so rows applied earlier keep their own applied_at. With high_water
    // 40, a pending row 38 becomes applied here and a row 41 is dropped below, whatever its state.
    if (auto covered = run_sync_statement(conn,
                                          "UPDATE task_sync_inbox SET state = 'applied', applied_at = ?3 "
                                          "WHERE shared_project_id = ?1 AND state = 'pending' AND server_sequence <= ?2",
                                          board_id, high_water, now);
        !covered)
        return std::unexpected(db_error("Mark task-sync inbox covered by the snapshot", covered.error()));
    if (auto dropped = run_sync_statement(
            conn, "DELETE FROM task_sync_inbox WHERE shared_project_id = ?1 AND server_sequence > ?2", board_id,
            high_water);
        !dropped)
        return std::unexpected(db_error("Drop task-sync inbox after the snapshot", dropped.error()));
    auto cursor = read_sync_cursor(conn, board_id);
    if (!cursor) return std::unexpected(db_error("Read task-sync cursor for the snapshot", cursor.error()));
    // A board that never had a cursor and a snapshot at 0 has nothing to record.
    if (!*cursor && high_water == 0) return {};
    // The acknowledged mark is lowered if needed to stay at or below the applied one, but never
    // raised: at high_water 40 a stored 42 becomes 40 and a stored 30 stays 30.
    auto const acknowledged = std::min(high_water, cursor->value_or(TaskSyncCursor{}).acknowledged_high_water);
    // Written directly, since move_sync_cursor refuses to go backwards and a snapshot may lie
    // below the stored marks.
    if (auto written = write_sync_cursor(conn, TaskSyncCursor{board_id, high_water, high_water, acknowledged, now});
        !written)
        return std::unexpected(db_error("Write task-sync cursor for the snapshot", written.error()));
    return {};
}

/// Fails the open transaction with text (it rolls back when dropped).
Result<void> fail_sync_tx(std::string text) { return std::unexpected(AppError::database(std::move(text))); }

// Replaces the tasks and binding of a board, with the parts chosen in extras, in one transaction.
// The order is check, save device-local values, delete, insert, then binding, reconstruction,
// cursor and outbox. A return between the begin and the commit drops tx, which rolls everything
// back, so the stored board is the old one or the whole new one.
Result<void> replace_shared_task_board_projection_internal(Database& db, SharedTaskBoard const& board,
                                                           std::vector<ProjectTask> const& tasks,
                                                           SharedProjectionExtras const& extras) {
    if (!is_supported_board(board)) return refuse_task_sync(kUnsupportedSharedBoard);
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin shared-board projection tx", tx.error()));
    std::string const& board_id = board.shared_project_id;

    if (extras.expected_canonical_state) {
        // Read inside the transaction that does the writes, so that the state compared is the one
        // being replaced.
        auto stored = [&]() -> sqlite::Result<std::optional<std::string>> {
            auto stmt = TRY(conn.prepare(
                "SELECT canonical_state FROM task_sync_reconstruction_state WHERE shared_project_id = ?1"));
            TRY_VOID(stmt.bind_all(board_id));
            if (!TRY(stmt.step())) return std::nullopt;
            return stmt.column_text(0);
        }();
        if (!stored) return std::unexpected(db_error("Read task-sync reconstruction before local mutation", stored.error()));
        // A board without a stored state fails as well: an expected text can only match one that
        // is there.
        if (!*stored || **stored != *extras.expected_canonical_state)
            return fail_sync_tx("The shared task board changed locally; refresh it and retry the edit.");
    }

    for (auto const& task : tasks) {
        // The delete below clears rows by board_path, so a task stored under another path would
        // stay behind at the next replacement.
        if (task.project_path != board.board_path)
            return fail_sync_tx("Shared-board projection task has an unexpected local path.");
        auto existing = [&]() -> sqlite::Result<std::optional<std::string>> {
            auto stmt = TRY(conn.prepare("SELECT project_path FROM project_tasks WHERE id = ?1"));
            TRY_VOID(stmt.bind_all(task.id));
            if (!TRY(stmt.step())) return std::nullopt;
            return stmt.column_text(0);
        }();
        if (!existing) return std::unexpected(db_error("Check shared task id", existing.error()));
        // An id already under this board's path is the usual case, since that row is deleted
        // before the new one is inserted. Only a row of another path is a conflict.
        if (*existing && **existing != board.board_path)
            return fail_sync_tx("A shared-board task id conflicts with a task in another local project.");
    }

    // Holds completed_session_id by task id, because the rows are about to be deleted and the
    // value is not taken from the incoming tasks. If A has s1 and the new list holds A and C, A is
    // inserted with s1 and C with an empty text.
    std::map<std::string, std::string> device_local;
    {
        auto stmt = conn.prepare("SELECT id, completed_session_id FROM project_tasks WHERE project_path = ?1");
        if (!stmt) return std::unexpected(db_error("Query device-local shared-task fields", stmt.error()));
        if (auto bound = stmt->bind_all(board.board_path); !bound)
            return std::unexpected(db_error("Query device-local shared-task fields", bound.error()));
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(db_error("Read device-local shared-task fields", row.error()));
            if (!*row) break;
            device_local[stmt->column_text(0)] = stmt->column_text(1);
        }
    }

    // Has to come after the device-local values are read and before the inserts, which may reuse
    // ids of the deleted rows.
    if (auto cleared = run_sync_statement(conn, "DELETE FROM project_tasks WHERE project_path = ?1", board.board_path);
        !cleared)
        return std::unexpected(db_error("Clear shared-board projection", cleared.error()));

    for (auto const& t : tasks) {
        auto const kept = device_local.find(t.id);
        std::string const completed_session = kept == device_local.end() ? std::string() : kept->second;
        auto inserted = run_sync_statement(
            conn,
            "INSERT INTO project_tasks (id, project_path, title, details, status, order_index, images, completed_at, "
            "completion_note, completion_percent, created_at, updated_at, spec, merged_into, parent_task_id, "
            "needs_action, owner_membership_id, completed_session_id, attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
            t.id, t.project_path, t.title, t.details, t.status, t.order_index, t.images, t.completed_at,
            t.completion_note, t.completion_percent, t.created_at, t.updated_at, t.spec, t.merged_into,
            t.parent_task_id, static_cast<std::int64_t>(t.needs_action ? 1 : 0), t.owner_membership_id,
            completed_session, t.attachments);
        if (!inserted) return std::unexpected(db_error("Insert shared-board projection task", inserted.error()));
    }

    if (auto written = write_board_binding(conn, board); !written)
        return std::unexpected(db_error("Activate shared-board projection", written.error()));

    // The state is stored or removed, but never left as it was: one from before this replacement
    // would no longer describe the tasks now in the table.
    if (auto const* s = extras.reconstruction) {
        auto stored = run_sync_statement(
            conn,
            "INSERT INTO task_sync_reconstruction_state (shared_project_id, canonical_state, high_water, "
            "membership_generation, key_epoch, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(shared_project_id) DO UPDATE SET canonical_state = excluded.canonical_state, "
            "high_water = excluded.high_water, membership_generation = excluded.membership_generation, "
            "key_epoch = excluded.key_epoch, updated_at = excluded.updated_at",
            s->shared_project_id, s->canonical_state, s->high_water, s->membership_generation, s->key_epoch,
            s->updated_at);
        if (!stored) return std::unexpected(db_error("Persist task-sync reconstruction state", stored.error()));
    } else if (auto cleared =
                   run_sync_statement(conn, "DELETE FROM task_sync_reconstruction_state WHERE shared_project_id = ?1",
                                 board_id);
               !cleared) {
        return std::unexpected(db_error("Clear task-sync reconstruction state", cleared.error()));
    }

    // Needs the reconstruction for its high water and its time; without one the flag has no
    // effect.
    if (extras.restart_journal && extras.reconstruction)
        TRY_VOID(restart_journal_at(conn, board_id, extras.reconstruction->high_water,
                                    extras.reconstruction->updated_at));

    if (extras.inbox_application) {
        auto const [high_water, applied_at] = *extras.inbox_application;
        auto cursor = read_sync_cursor(conn, board_id);
        if (!cursor) return std::unexpected(db_error("Read task-sync cursor for apply", cursor.error()));
        // A board without a cursor counts as 0 everywhere, so only a high water of 0 passes the
        // next check until a download has been recorded.
        TaskSyncCursor next = cursor->value_or(TaskSyncCursor{board_id, 0, 0, 0, 0});
        // The apply may not go back nor pass what was downloaded. With 10 downloaded and 7
        // applied, 9 is accepted and marks the pending rows up to 9, while 6 and 11 are refused
        // and the whole replacement is rolled back.
        if (high_water < next.applied_high_water || high_water > next.downloaded_high_water)
            return fail_sync_tx("Task-sync inbox apply cursor is invalid.");
        if (auto applied = run_sync_statement(conn,
                                         "UPDATE task_sync_inbox SET state = 'applied', applied_at = ?3 "
                                         "WHERE shared_project_id = ?1 AND state = 'pending' AND server_sequence <= ?2",
                                         board_id, high_water, applied_at);
            !applied)
            return std::unexpected(db_error("Apply task-sync inbox rows", applied.error()));
        next.applied_high_water = high_water;
        next.updated_at = applied_at;
        if (auto written = write_sync_cursor(conn, next); !written)
            return std::unexpected(db_error("Write task-sync apply cursor", written.error()));
    }

    if (extras.retire_other_epochs && extras.reconstruction) {
        auto const& r = *extras.reconstruction;
        // A row is retired if either number differs: at generation 3 and epoch 3, a pending row of
        // 2 and 2 is rejected and one of 3 and 3 stays. The rows are kept with a rejection code,
        // not deleted.
        auto retired = run_sync_statement(conn,
                                          "UPDATE task_sync_outbox SET state = 'rejected', rejection_code = "
                                          "'epoch_rotated', updated_at = ?4 WHERE shared_project_id = ?1 AND state = "
                                          "'pending' AND (membership_generation <> ?2 OR key_epoch <> ?3)",
                                          board_id, r.membership_generation, r.key_epoch, r.updated_at);
        if (!retired) return std::unexpected(db_error("Retire rotated task-sync outbox", retired.error()));
    }

    // Queued with the tasks they describe, so an edit is not stored locally without its operation
    // waiting to be sent, nor queued without being stored.
    if (extras.outbox) {
        for (auto const& op : *extras.outbox) {
            // ?13 fills both times, so operations queued together share created_at and the outbox
            // listing then orders them by operation_id.
            auto queued = run_sync_statement(
                conn,
                fmt::format("INSERT INTO task_sync_outbox ({}, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                            "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'pending', ?13, ?13)",
                            kTaskSyncOperationColumns),
                op.shared_project_id, op.operation_id, op.actor_device_id, op.actor_sequence, op.membership_generation,
                op.key_epoch, op.schema_version, op.operation_class, op.ciphertext, op.ciphertext_hash, op.signature,
                op.asset_refs_json, extras.outbox_time);
            if (!queued)
                return std::unexpected(db_error("Queue task-sync operation with shared-board projection", queued.error()));
        }
    }

    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit shared-board projection tx", committed.error()));
    return {};
}

/// The cursor checks shared by the advance and the acknowledgement.
Result<TaskSyncCursor> move_sync_cursor(Database& db, std::string_view board, std::optional<std::int64_t> downloaded,
                                   std::optional<std::int64_t> applied, std::optional<std::int64_t> acknowledged,
                                   std::int64_t now) {
    // The guard stays until the return, so the marks are compared and the new row is written under
    // one hold of the lock.
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto stored = read_sync_cursor(conn, board);
    if (!stored) return std::unexpected(db_error("Read task-sync cursor", stored.error()));
    TaskSyncCursor const old = stored->value_or(TaskSyncCursor{std::string(board), 0, 0, 0, 0});
    TaskSyncCursor next = old;
    auto fail = [](char const* text) -> Result<TaskSyncCursor> {
        return std::unexpected(AppError::database(text));
    };
    // Downloaded comes first because applied is checked against the new value, and acknowledged
    // against the new applied one. From 10, 8, 5 a call with 12, 12, 12 passes, though 12 applied
    // would fail against the old 10.
    if (downloaded) {
        if (*downloaded < old.downloaded_high_water) return fail("Task-sync cursor cannot move backwards.");
        next.downloaded_high_water = *downloaded;
    }
    if (applied) {
        // Equal values pass, so a repeated call succeeds and only renews updated_at.
        if (*applied > next.downloaded_high_water || *applied < old.applied_high_water)
            return fail("Task-sync applied cursor is invalid.");
        next.applied_high_water = *applied;
    }
    if (acknowledged) {
        if (*acknowledged > next.applied_high_water || *acknowledged < old.acknowledged_high_water)
            return fail("Task-sync acknowledgement cursor is invalid.");
        next.acknowledged_high_water = *acknowledged;
    }
    // Covers the marks this call leaves alone: their order comes from the stored row and was not
    // checked above.
    if (next.applied_high_water > next.downloaded_high_water ||
        next.acknowledged_high_water > next.applied_high_water)
        return fail("Task-sync cursor invariant failed.");
    next.updated_at = now;
    if (auto written = write_sync_cursor(conn, next); !written)
        return std::unexpected(db_error("Write task-sync cursor", written.error()));
    return next;
}

}  // namespace

// Boards of other versions are left out in the SQL, so callers see only those the write functions
// accept. The id as second key gives boards updated at the same time a fixed order.
Result<std::vector<SharedTaskBoard>> list_shared_task_boards(Database& db) {
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(
        "SELECT shared_project_id, board_path, board_title, role, owner_display_name, membership_id, state, "
        "membership_generation, key_epoch, last_server_sequence, protocol_version, schema_version, created_at, "
        "updated_at FROM shared_task_boards WHERE protocol_version = 'task-sync-v2' AND schema_version = 2 "
        "ORDER BY updated_at DESC, shared_project_id ASC");
    if (!stmt) return std::unexpected(db_error("Prepare shared_task_boards", stmt.error()));
    std::vector<SharedTaskBoard> boards;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error("Row", row.error()));
        if (!*row) return boards;
        auto const& s = *stmt;
        boards.push_back(SharedTaskBoard{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                                         s.column_text(4), s.column_text(5), s.column_text(6), s.column_int64(7),
                                         s.column_int64(8), s.column_int64(9), s.column_text(10), s.column_int64(11),
                                         s.column_int64(12), s.column_int64(13)});
    }
}

// Inserts or overwrites the binding alone; tasks, journal rows and reconstruction stay. Moving
// last_server_sequence here therefore does not move the cursor.
Result<void> upsert_shared_task_board(Database& db, SharedTaskBoard const& board) {
    if (!is_supported_board(board)) return refuse_task_sync(kUnsupportedSharedBoard);
    auto guard = TRY(db.lock());
    if (auto written = write_board_binding(guard.conn(), board); !written)
        return std::unexpected(db_error("Upsert shared_task_board failed", written.error()));
    return {};
}

// Ends an owner's sharing locally: the binding and its rows in the five journal tables go in one
// transaction, while project_tasks is not touched, so the owner's tasks remain.
Result<void> delete_owner_shared_task_board_binding(Database& db, SharedTaskBoard const& board) {
    if (!is_supported_board(board)) return refuse_task_sync(kUnsupportedSharedBoard);
    if (board.role != "owner") return refuse_task_sync("Only an owner binding can be removed after unsharing.");
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin shared-board unshare tx", tx.error()));
    // Path and role are matched again in SQL, because board is the caller's copy and the stored
    // row may have changed since it was read.
    auto removed = run_sync_statement(
        conn, "DELETE FROM shared_task_boards WHERE shared_project_id = ?1 AND board_path = ?2 AND role = 'owner'",
        board.shared_project_id, board.board_path);
    if (!removed) return std::unexpected(db_error("Delete shared-board binding", removed.error()));
    if (*removed != 1) return fail_sync_tx("The local owner board binding changed before unsharing could finish.");
    for (auto table : kTaskSyncJournalTableNames) {
        auto cleared =
            run_sync_statement(conn, fmt::format("DELETE FROM {} WHERE shared_project_id = ?1", table), board.shared_project_id);
        if (!cleared) return std::unexpected(db_error("Clear retired task-sync state", cleared.error()));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit shared-board unshare tx", committed.error()));
    return {};
}

// With empty extras the stored reconstruction is deleted, while inbox, cursor and outbox stay as
// they are.
Result<void> replace_shared_task_board_projection(Database& db, SharedTaskBoard const& board,
                                                  std::vector<ProjectTask> const& tasks) {
    return replace_shared_task_board_projection_internal(db, board, tasks, {});
}

namespace {

// The board and its new reconstruction are checked before either is stored.
Result<void> replace_with_checked_reconstruction(Database& db, SharedTaskBoard const& board,
                                                 std::vector<ProjectTask> const& tasks,
                                                 TaskSyncReconstructionState const& state, bool restart_journal) {
    if (!is_supported_board(board)) return refuse_task_sync(kUnsupportedSharedBoard);
    if (!reconstruction_valid(state)) return refuse_task_sync("Task-sync reconstruction metadata is invalid.");
    if (!reconstruction_describes(state, board))
        return refuse_task_sync("Task-sync reconstruction metadata does not match the shared board binding.");
    return replace_shared_task_board_projection_internal(
        db, board, tasks,
        SharedProjectionExtras{
            .reconstruction = &state, .retire_other_epochs = true, .restart_journal = restart_journal});
}

}  // namespace

// For a state that continues the local journal: inbox and cursor are kept as they are.
Result<void> replace_shared_task_board_projection_with_reconstruction(Database& db, SharedTaskBoard const& board,
                                                                      std::vector<ProjectTask> const& tasks,
                                                                      TaskSyncReconstructionState const& state) {
    return replace_with_checked_reconstruction(db, board, tasks, state, false);
}

// For a board rebuilt from a snapshot: the cursor is set to the state's high water, even
// backwards, and inbox rows after it are dropped so that they can be journaled again.
Result<void> replace_shared_task_board_projection_from_snapshot(Database& db, SharedTaskBoard const& board,
                                                                std::vector<ProjectTask> const& tasks,
                                                                TaskSyncReconstructionState const& state) {
    return replace_with_checked_reconstruction(db, board, tasks, state, true);
}

// Stores the result of applying inbox rows together with the marks that say they were applied. If
// the two were saved apart, a stop between them could leave rows applied twice or skipped.
Result<void> replace_shared_task_board_projection_with_reconstruction_and_apply_inbox(
    Database& db, SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
    TaskSyncReconstructionState const& state, std::int64_t applied_high_water, std::int64_t applied_at,
    std::optional<std::string_view> expected_canonical_state) {
    if (!is_supported_board(board)) return refuse_task_sync(kUnsupportedSharedBoard);
    if (!reconstruction_valid(state)) return refuse_task_sync("Task-sync reconstruction metadata is invalid.");
    // applied_high_water repeats the high water of the state, so three values have to agree: this
    // one, state.high_water and board.last_server_sequence.
    if (!reconstruction_describes(state, board) || applied_high_water != state.high_water)
        return refuse_task_sync("Task-sync reconstruction application does not match the shared board binding.");
    return replace_shared_task_board_projection_internal(
        db, board, tasks,
        SharedProjectionExtras{.reconstruction = &state,
                               .inbox_application = std::pair(applied_high_water, applied_at),
                               .expected_canonical_state = expected_canonical_state});
}

// Stores a local edit: the new tasks, the new state and the operations that carry the edit to the
// service. The expected canonical state is required here, so an edit built on a state that was
// replaced meanwhile is refused instead of overwriting it.
Result<void> replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
    Database& db, SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
    TaskSyncReconstructionState const& state, std::vector<TaskSyncOperation> const& operations, std::int64_t now,
    std::string_view expected_canonical_state) {
    if (!is_supported_board(board)) return refuse_task_sync(kUnsupportedSharedBoard);
    if (!reconstruction_valid(state)) return refuse_task_sync("Task-sync reconstruction metadata is invalid.");
    // An edit without operations is refused, since it would change the tasks here and leave
    // nothing to send.
    if (operations.empty() || !reconstruction_describes(state, board))
        return refuse_task_sync("Task-sync local mutation does not match the shared board binding.");
    // The operations are checked before the database is locked. Each must carry the generation and
    // epoch of the state, or the next retirement of other epochs would reject it while it is still
    // pending.
    for (auto const& op : operations) {
        if (auto valid = validate_task_sync_operation(op); !valid) return valid;
        if (op.shared_project_id != board.shared_project_id || op.membership_generation != state.membership_generation ||
            op.key_epoch != state.key_epoch)
            return refuse_task_sync("Task-sync outbox operation does not match the shared board binding.");
    }
    return replace_shared_task_board_projection_internal(
        db, board, tasks,
        SharedProjectionExtras{.reconstruction = &state,
                         .outbox = &operations,
                         .outbox_time = now,
                         .expected_canonical_state = expected_canonical_state});
}

// Checks the form of an operation before it is journaled or queued. Ciphertext, hash and signature
// are only required to be present; nothing is decrypted or compared here. An actor sequence of 0
// passes, though reserve_task_sync_actor_sequences hands out numbers from 1.
Result<void> validate_task_sync_operation(TaskSyncOperation const& op) {
    constexpr std::string_view kInvalidShell = "Task-sync operation shell is invalid.";
    if (op.shared_project_id.empty() || op.operation_id.empty() || op.actor_device_id.empty() ||
        op.ciphertext.empty() || op.ciphertext_hash.empty() || op.signature.empty() || op.actor_sequence < 0 ||
        op.membership_generation <= 0 || op.key_epoch <= 0)
        return refuse_task_sync(kInvalidShell);
    auto parsed = parse_json(op.asset_refs_json);
    std::vector<std::string> refs;
    bool refs_ok = parsed && parsed->is_array();
    // ["a", "b"] fills refs with two entries; an object, or an array such as ["a", 3], is refused.
    // An empty array leaves refs empty and goes on to the asset rules.
    if (refs_ok)
        for (auto const& v : *parsed) {
            if (!v.is_string()) {
                refs_ok = false;
                break;
            }
            refs.push_back(v.get<std::string>());
        }
    if (!refs_ok) return refuse_task_sync("Task-sync operation asset references are invalid.");
    bool const known_class =
        std::find(kTaskSyncOperationClasses.begin(), kTaskSyncOperationClasses.end(), op.operation_class) != kTaskSyncOperationClasses.end();
    if (op.schema_version != 2 || !known_class) return refuse_task_sync(kInvalidShell);
    if (auto valid = task_sync_v2::validate_asset_refs(refs); !valid) return refuse_task_sync(valid.error());
    return {};
}

// Records a received operation once. A place is board and server sequence: repeating the same
// operation at the same place succeeds without a write, so a download may be retried. With A at 5,
// A again at 5 passes, B at 5 fails, and A at 6 fails too. The cursor is not moved here.
Result<void> journal_task_sync_inbox(Database& db, TaskSyncOperation const& op, std::int64_t server_sequence,
                                     std::int64_t received_at) {
    if (auto valid = validate_task_sync_operation(op); !valid) return valid;
    if (server_sequence < 1) return refuse_task_sync("Task-sync inbox sequence is invalid.");
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin task-sync inbox journal", tx.error()));
    auto at_place = [&]() -> sqlite::Result<std::optional<TaskSyncOperation>> {
        auto stmt = TRY(conn.prepare(fmt::format(
            "SELECT {} FROM task_sync_inbox WHERE shared_project_id = ?1 AND server_sequence = ?2", kTaskSyncOperationColumns)));
        TRY_VOID(stmt.bind_all(op.shared_project_id, server_sequence));
        if (!TRY(stmt.step())) return std::nullopt;
        return map_task_sync_operation(stmt);
    }();
    if (!at_place) return std::unexpected(db_error("Read task-sync inbox sequence", at_place.error()));
    if (*at_place) {
        if (**at_place != op) return fail_sync_tx("Task-sync inbox sequence conflicts with durable state.");
        // The first row keeps its received_at and its state, which may already be applied; the
        // commit only ends the read.
        if (auto committed = tx->commit(); !committed)
            return std::unexpected(db_error("Commit duplicate task-sync inbox journal", committed.error()));
        return {};
    }
    // Not limited to the board: an operation id may occur once in the whole inbox.
    auto elsewhere = [&]() -> sqlite::Result<bool> {
        auto stmt = TRY(conn.prepare("SELECT shared_project_id FROM task_sync_inbox WHERE operation_id = ?1"));
        TRY_VOID(stmt.bind_all(op.operation_id));
        return stmt.step();
    }();
    if (!elsewhere) return std::unexpected(db_error("Read task-sync inbox operation id", elsewhere.error()));
    if (*elsewhere) return fail_sync_tx("Task-sync inbox operation id conflicts with durable state.");
    auto written = run_sync_statement(
        conn,
        "INSERT INTO task_sync_inbox (shared_project_id, server_sequence, operation_id, actor_device_id, "
        "actor_sequence, membership_generation, key_epoch, schema_version, operation_class, ciphertext, "
        "ciphertext_hash, signature, asset_refs_json, state, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, 'pending', ?14)",
        op.shared_project_id, server_sequence, op.operation_id, op.actor_device_id, op.actor_sequence,
        op.membership_generation, op.key_epoch, op.schema_version, op.operation_class, op.ciphertext,
        op.ciphertext_hash, op.signature, op.asset_refs_json, received_at);
    if (!written) return std::unexpected(db_error("Write task-sync inbox", written.error()));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit task-sync inbox journal", committed.error()));
    return {};
}

// Pending rows by ascending server sequence, so that a limit cuts off the latest ones and the
// returned rows can be applied in order.
Result<std::vector<std::pair<std::int64_t, TaskSyncOperation>>> list_pending_task_sync_inbox(
    Database& db, std::string_view board, std::int64_t limit) {
    if (board.empty() || limit < 1 || limit > 100)
        return std::unexpected(AppError::database("Task-sync inbox request is outside its protocol bounds."));
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(fmt::format(
        "SELECT {}, server_sequence FROM task_sync_inbox WHERE shared_project_id = ?1 AND state = 'pending' "
        "ORDER BY server_sequence ASC LIMIT ?2",
        kTaskSyncOperationColumns));
    if (!stmt) return std::unexpected(db_error("Prepare task-sync inbox", stmt.error()));
    if (auto bound = stmt->bind_all(board, limit); !bound)
        return std::unexpected(db_error("Query task-sync inbox", bound.error()));
    std::vector<std::pair<std::int64_t, TaskSyncOperation>> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error("Read task-sync inbox", row.error()));
        if (!*row) return out;
        // server_sequence was selected after the twelve shared columns, 0 to 11, hence column 12.
        out.emplace_back(stmt->column_int64(12), map_task_sync_operation(*stmt));
    }
}

// Pending operations with the earliest created_at first. operation_id settles ties, which are
// normal because operations queued together share one time, and so repeated calls return the same
// order.
Result<std::vector<TaskSyncOperation>> list_pending_task_sync_outbox(Database& db, std::string_view board,
                                                                     std::int64_t limit) {
    if (board.empty() || limit < 1 || limit > 100)
        return std::unexpected(AppError::database("Task-sync outbox request is outside its protocol bounds."));
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(
        fmt::format("SELECT {} FROM task_sync_outbox WHERE shared_project_id = ?1 AND state = 'pending' "
                    "ORDER BY created_at ASC, operation_id ASC LIMIT ?2",
                    kTaskSyncOperationColumns));
    if (!stmt) return std::unexpected(db_error("Prepare task-sync outbox", stmt.error()));
    if (auto bound = stmt->bind_all(board, limit); !bound)
        return std::unexpected(db_error("Query task-sync outbox", bound.error()));
    std::vector<TaskSyncOperation> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error("Read task-sync outbox", row.error()));
        if (!*row) return out;
        out.push_back(map_task_sync_operation(*stmt));
    }
}

// Moves an operation from pending to accepted. A repeated acceptance with the same server sequence
// succeeds, so the caller can report it again after a failure; anything else is refused.
Result<void> accept_task_sync_outbox_operation(Database& db, std::string_view operation_id,
                                               std::int64_t server_sequence, std::int64_t now) {
    if (operation_id.empty() || server_sequence < 1) return refuse_task_sync("Task-sync acceptance has invalid identifiers.");
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto changed = run_sync_statement(conn,
                                 "UPDATE task_sync_outbox SET state = 'accepted', server_sequence = ?2, "
                                 "rejection_code = '', updated_at = ?3 WHERE operation_id = ?1 AND state = 'pending'",
                                 operation_id, server_sequence, now);
    if (!changed) return std::unexpected(db_error("Accept task-sync outbox operation", changed.error()));
    // Zero rows changed means the operation is unknown or no longer pending, so the stored row
    // decides. Accepted at 12, a second call with 12 passes and one with 13 fails.
    if (*changed == 1) return {};
    auto recorded = [&]() -> sqlite::Result<bool> {
        auto stmt = TRY(conn.prepare("SELECT state, server_sequence FROM task_sync_outbox WHERE operation_id = ?1"));
        TRY_VOID(stmt.bind_all(operation_id));
        if (!TRY(stmt.step())) return false;
        // The optional read lets a row without a server sequence compare as unequal instead of as
        // a number.
        return stmt.column_text(0) == "accepted" && stmt.column_optional_int64(1) == server_sequence;
    }();
    if (!recorded) return std::unexpected(db_error("Read task-sync outbox acceptance", recorded.error()));
    if (!*recorded) return refuse_task_sync("Task-sync outbox acceptance conflicts with durable state.");
    return {};
}

// Does alone what a reconstruction replacement does with retire_other_epochs: pending operations
// of any other generation or epoch become rejected with the same code. Returns how many; a second
// call with the same numbers finds none left and returns 0.
Result<std::int64_t> reject_superseded_task_sync_outbox_operations(Database& db, std::string_view board,
                                                                   std::int64_t generation, std::int64_t epoch,
                                                                   std::int64_t now) {
    // A rotation is accepted only with both numbers equal, such as 3 and 3.
    if (board.empty() || generation <= 0 || epoch <= 0 || generation != epoch)
        return std::unexpected(AppError::database("Task-sync rotation has invalid board state."));
    auto guard = TRY(db.lock());
    auto changed = run_sync_statement(guard.conn(),
                                 "UPDATE task_sync_outbox SET state = 'rejected', rejection_code = 'epoch_rotated', "
                                 "updated_at = ?4 WHERE shared_project_id = ?1 AND state = 'pending' "
                                 "AND (membership_generation <> ?2 OR key_epoch <> ?3)",
                                 board, generation, epoch, now);
    if (!changed) return std::unexpected(db_error("Retire rotated task-sync outbox", changed.error()));
    return static_cast<std::int64_t>(*changed);
}

// Hands out count consecutive numbers for one device on one board and stores the next free one
// before returning them. While that stored row remains, numbers that the caller does not use are
// not given out again, which leaves gaps but repeats no number.
Result<std::vector<std::int64_t>> reserve_task_sync_actor_sequences(Database& db, std::string_view board,
                                                                    std::string_view device, std::int64_t count) {
    if (board.empty() || device.empty() || count < 1 || count > 10000)
        return std::unexpected(AppError::database("Task-sync actor sequence reservation is invalid."));
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error("Begin task-sync sequence reservation", tx.error()));
    // next_sequence is the first free number, not the last used one; a missing row means 1.
    auto stored = [&]() -> sqlite::Result<std::int64_t> {
        auto stmt = TRY(conn.prepare("SELECT next_sequence FROM task_sync_actor_sequences "
                                     "WHERE shared_project_id = ?1 AND actor_device_id = ?2"));
        TRY_VOID(stmt.bind_all(board, device));
        if (!TRY(stmt.step())) return 1;
        return stmt.column_int64(0);
    }();
    if (!stored) return std::unexpected(db_error("Read task-sync sequence reservation", stored.error()));
    // Rows of every state count, since an accepted or rejected operation has used its number too.
    // MAX over no rows is NULL, which COALESCE turns into 1.
    auto queued = [&]() -> sqlite::Result<std::int64_t> {
        auto stmt = TRY(conn.prepare("SELECT COALESCE(MAX(actor_sequence) + 1, 1) FROM task_sync_outbox "
                                     "WHERE shared_project_id = ?1 AND actor_device_id = ?2"));
        TRY_VOID(stmt.bind_all(board, device));
        // An aggregate without GROUP BY gives exactly one row, so the result of step needs no
        // test.
        TRY(stmt.step());
        return stmt.column_int64(0);
    }();
    if (!queued) return std::unexpected(db_error("Read task-sync actor sequence", queued.error()));
    // The larger source wins. With 5 stored and 7 as the highest in the outbox, queued is 8; a
    // count of 3 then returns 8, 9 and 10 and stores 11.
    std::int64_t const first = std::max<std::int64_t>({*stored, *queued, 1});
    // Written as a subtraction because first + count could itself overflow; count is at most
    // 10000, so the right side is not negative.
    if (first > std::numeric_limits<std::int64_t>::max() - count)
        return std::unexpected(AppError::database("Task-sync actor sequence is exhausted."));
    auto written = run_sync_statement(conn,
                                 "INSERT INTO task_sync_actor_sequences (shared_project_id, actor_device_id, "
                                 "next_sequence) VALUES (?1, ?2, ?3) ON CONFLICT(shared_project_id, actor_device_id) "
                                 "DO UPDATE SET next_sequence = excluded.next_sequence",
                                 board, device, first + count);
    if (!written) return std::unexpected(db_error("Write task-sync sequence reservation", written.error()));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit task-sync sequence reservation", committed.error()));
    std::vector<std::int64_t> numbers;
    numbers.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) numbers.push_back(first + i);
    return numbers;
}

Result<TaskSyncCursor> task_sync_cursor(Database& db, std::string_view board) {
    if (board.empty()) return std::unexpected(AppError::database("Task-sync project id is empty."));
    auto guard = TRY(db.lock());
    auto stored = read_sync_cursor(guard.conn(), board);
    if (!stored) return std::unexpected(db_error("Read task-sync cursor", stored.error()));
    // A board without a row reads as zeros; nothing is stored by this.
    return stored->value_or(TaskSyncCursor{std::string(board), 0, 0, 0, 0});
}

// Records a download, with applied and acknowledged marks if given; an absent mark stays as it is.
// For those two, move_sync_cursor refuses a value below the stored mark, which also stops negative
// ones.
Result<TaskSyncCursor> advance_task_sync_cursor(Database& db, std::string_view board, std::int64_t downloaded,
                                                std::optional<std::int64_t> applied,
                                                std::optional<std::int64_t> acknowledged, std::int64_t now) {
    if (board.empty() || downloaded < 0) return std::unexpected(AppError::database("Task-sync cursor is invalid."));
    return move_sync_cursor(db, board, downloaded, applied, acknowledged, now);
}

// Moves only the acknowledged mark, which may not pass what is applied; for a board without a
// cursor just 0 is accepted.
Result<TaskSyncCursor> record_task_sync_acknowledged_high_water(Database& db, std::string_view board,
                                                                std::int64_t acknowledged, std::int64_t now) {
    if (board.empty()) return std::unexpected(AppError::database("Task-sync cursor is invalid."));
    return move_sync_cursor(db, board, std::nullopt, std::nullopt, acknowledged, now);
}

// nullopt means that no state is stored, as after a replacement without a reconstruction.
// canonical_state is the text to hand back later as expected_canonical_state.
Result<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(Database& db,
                                                                                  std::string_view board) {
    if (board.empty()) return std::unexpected(AppError::database("Task-sync project id is empty."));
    auto guard = TRY(db.lock());
    auto found = [&]() -> sqlite::Result<std::optional<TaskSyncReconstructionState>> {
        auto stmt = TRY(guard.conn().prepare(
            "SELECT shared_project_id, canonical_state, high_water, membership_generation, key_epoch, updated_at "
            "FROM task_sync_reconstruction_state WHERE shared_project_id = ?1"));
        TRY_VOID(stmt.bind_all(board));
        if (!TRY(stmt.step())) return std::nullopt;
        return TaskSyncReconstructionState{stmt.column_text(0),  stmt.column_text(1),  stmt.column_int64(2),
                                           stmt.column_int64(3), stmt.column_int64(4), stmt.column_int64(5)};
    }();
    if (!found) return std::unexpected(db_error("Read task-sync reconstruction state", found.error()));
    return std::move(*found);
}

}  // namespace ravel
