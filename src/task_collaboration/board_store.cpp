/*
 * Keeps the rules for stored shared-board bindings and carries them out over a store interface and
 * its database version. Lookups by share or path list the bindings and scan them, so they work
 * with any store that can list. The database methods mostly forward to storage functions and turn
 * their errors into plain text; two run their own SQL under the database lock. Validation happens
 * in the free functions around the store, not in the database methods, so a caller that writes a
 * binding directly has to validate it first.
 */
#include "task_collaboration/board_store.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/uuid_text.h"
#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/row_reader.h"
#include "task_collaboration/text_rules.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

namespace {

// Reduces a storage error to its message and moves the value out on success. The void case is
// split off at compile time because there is no value to move.
template <class T>
Outcome<T> storage_outcome(Result<T> result) {
    if (!result) return std::unexpected(result.error().message());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace

// Checks run from identity to protocol metadata and stop at the first failure, so a binding with
// several faults reports only the earliest.
Outcome<void> validate_board(SharedTaskBoard const& board) {
    auto fail = [](char const* text) { return std::unexpected(std::string(text)); };
    // The canonical form is kept because the editor path check below is built from it, not from
    // the stored text.
    auto id = canonical_uuid(board.shared_project_id);
    if (!id) return fail("Shared project id must be a UUID");
    if (board.role != "owner" && board.role != "editor") return fail("Shared board role must be owner or editor");
    if (board.state != "left" && board.state != "active" && board.state != "paused" && board.state != "revoked" &&
        board.state != "key_pending")
        return fail("Shared board state is invalid");
    if (trim_white_space(board.board_path).empty()) return fail("Shared board path must not be empty");
    // Only the upper limit is checked, so an empty title passes here, while
    // validated_shared_board_title refuses one.
    if (scalar_count(trim_white_space(board.board_title)) > 200) return fail("Shared board title is invalid");
    // An owner's path may be any non-empty text; an editor's is fixed by the share id, so the two
    // can't drift apart.
    if (board.role == "editor" && board.board_path != synthetic_board_path(*id))
        return fail("An editor board must use its synthetic shared-board path");
    // Generation and epoch count from 1, while a server sequence of 0 is accepted.
    if (board.membership_generation <= 0 || board.key_epoch <= 0 || board.last_server_sequence < 0)
        return fail("Shared board epoch values are invalid");
    if (board.protocol_version != "task-sync-v2" || board.schema_version != 2)
        return fail("Shared board protocol metadata is invalid");
    return {};
}

std::string synthetic_board_path(std::string_view canonical_share_id) {
    return "shared-board:" + std::string(canonical_share_id);
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Length is counted after trimming, so 200 characters with spaces around them pass, and the
// trimmed text is what the caller gets back.
Outcome<std::string> validated_shared_board_title(std::string_view title) {
    auto trimmed = trim_white_space(title);
    if (trimmed.empty() || scalar_count(trimmed) > 200)
        return std::unexpected(std::string("Shared board title is invalid."));
    return std::string(trimmed);
}

// The ids are compared as exact text, so the caller must pass the id spelled as it is stored. The
// database store inherits this scan unchanged.
Outcome<std::optional<SharedTaskBoard>> SharedBoardStore::local_board_for_share(std::string const& shared_project_id) {
    auto boards = list_shared_task_boards();
    if (!boards) return std::unexpected(fmt::format("Failed to list shared task boards: {}", boards.error()));
    for (auto& board : *boards)
        if (board.shared_project_id == shared_project_id) return std::optional<SharedTaskBoard>(std::move(board));
    return std::optional<SharedTaskBoard>();
}

Outcome<std::optional<SharedTaskBoard>> active_shared_board_for_path(SharedBoardStore& store,
                                                                     std::string const& board_path) {
    auto boards = store.list_shared_task_boards();
    if (!boards) return std::unexpected(fmt::format("Failed to read task-board sharing state: {}", boards.error()));
    for (auto& board : *boards) {
        // Other paths are skipped before validation, so a broken binding of another board can't
        // block this one.
        if (board.board_path != board_path) continue;
        if (auto valid = validate_board(board); !valid) return std::unexpected(valid.error());
        // An inactive board is an error and not none, because none tells the caller that no
        // binding has this path.
        if (board.state != "active")
            return std::unexpected(std::string(
                "This shared task board is not active. Complete its key setup or reconnect it before editing tasks."));
        return std::optional<SharedTaskBoard>(std::move(board));
    }
    return std::optional<SharedTaskBoard>();
}

// Collects the wanted titles by share id first, then walks the local bindings once. A failure
// stops the walk, and bindings written before it keep their new titles.
Outcome<void> reconcile_editor_board_titles(SharedBoardStore& store, std::vector<MembershipTitle> const& memberships) {
    std::map<std::string, std::string> titles;
    for (auto const& m : memberships)
        if (m.role == "editor" && !m.board_title.empty()) titles[m.shared_project_id] = m.board_title;
    // With no title to apply, the store is not read at all.
    if (titles.empty()) return {};
    auto boards = store.list_shared_task_boards();
    if (!boards) return std::unexpected(fmt::format("Failed to list shared task boards: {}", boards.error()));
    for (auto& board : *boards) {
        auto title = titles.find(board.shared_project_id);
        // A binding whose title already matches is left alone, which avoids a write and keeps its
        // update time.
        if (title == titles.end() || board.role != "editor" || board.board_title == title->second) continue;
        board.board_title = title->second;
        board.updated_at = now_secs();
        // The incoming title has not been checked yet, so one of more than 200 characters is
        // refused here before it reaches the store.
        if (auto valid = validate_board(board); !valid) return std::unexpected(valid.error());
        if (auto written = store.upsert_shared_task_board(board); !written)
            return std::unexpected(fmt::format("Failed to update shared-board title: {}", written.error()));
    }
    return {};
}

Outcome<std::vector<SharedTaskBoard>> DatabaseSharedBoardStore::list_shared_task_boards() {
    return storage_outcome(ravel::list_shared_task_boards(db_));
}

Outcome<void> DatabaseSharedBoardStore::upsert_shared_task_board(SharedTaskBoard const& board) {
    return storage_outcome(ravel::upsert_shared_task_board(db_, board));
}

Outcome<void> DatabaseSharedBoardStore::replace_shared_task_board_projection(SharedTaskBoard const& board,
                                                                             std::vector<ProjectTask> const& tasks) {
    return storage_outcome(ravel::replace_shared_task_board_projection(db_, board, tasks));
}

Outcome<void> DatabaseSharedBoardStore::replace_shared_task_board_projection_with_reconstruction(
    SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks, TaskSyncReconstructionState const& state) {
    return storage_outcome(ravel::replace_shared_task_board_projection_with_reconstruction(db_, board, tasks, state));
}

Outcome<void> DatabaseSharedBoardStore::delete_owner_shared_task_board_binding(SharedTaskBoard const& board) {
    return storage_outcome(ravel::delete_owner_shared_task_board_binding(db_, board));
}

Outcome<std::vector<ProjectTask>> DatabaseSharedBoardStore::list_project_tasks(std::string const& board_path) {
    return storage_outcome(ravel::list_project_tasks(db_, board_path));
}

Outcome<std::optional<TaskSyncReconstructionState>> DatabaseSharedBoardStore::task_sync_reconstruction_state(
    std::string const& shared_project_id) {
    // The guard is declared outside the lambda, so the statement inside is destroyed while the
    // lock is still held.
    auto guard = db_.lock();
    if (!guard) return std::unexpected(guard.error().message());
    // The lambda gives TRY a function to leave early with a database error; the code after it adds
    // the context text once for every step.
    auto found = [&]() -> sqlite::Result<std::optional<TaskSyncReconstructionState>> {
        auto stmt = TRY(guard->conn().prepare(
            "SELECT shared_project_id, canonical_state, high_water, membership_generation, key_epoch, updated_at "
            "FROM task_sync_reconstruction_state WHERE shared_project_id = ?1"));
        TRY_VOID(stmt.bind_all(shared_project_id));
        // No row is a normal answer, passed on as none and not as an error.
        if (!TRY(stmt.step())) return std::nullopt;
        TaskSyncReconstructionState s;
        // Column numbers follow the order of the SELECT list, so both have to change together.
        s.shared_project_id = TRY(storage::read_text(stmt, 0));
        s.canonical_state = TRY(storage::read_text(stmt, 1));
        s.high_water = TRY(storage::read_i64(stmt, 2));
        s.membership_generation = TRY(storage::read_i64(stmt, 3));
        s.key_epoch = TRY(storage::read_i64(stmt, 4));
        s.updated_at = TRY(storage::read_i64(stmt, 5));
        return s;
    }();
    if (!found) return std::unexpected(fmt::format("Read task-sync reconstruction state: {}", found.error().message));
    return std::move(*found);
}

Outcome<std::int64_t> DatabaseSharedBoardStore::reject_superseded_task_sync_outbox_operations(
    std::string const& shared_project_id, std::int64_t membership_generation, std::int64_t key_epoch,
    std::int64_t now) {
    auto guard = db_.lock();
    if (!guard) return std::unexpected(guard.error().message());
    auto changed = [&]() -> sqlite::Result<std::int64_t> {
        // A mismatch in either number is enough: with generation 3 and epoch 2 current, a pending
        // row of 3 and 1 is rejected and one of 3 and 2 stays. Rows in other states are untouched,
        // so a repeated call with the same numbers finds none of the rows it already rejected.
        auto stmt = TRY(guard->conn().prepare(
            "UPDATE task_sync_outbox SET state = 'rejected', rejection_code = 'epoch_rotated', updated_at = ?4 "
            "WHERE shared_project_id = ?1 AND state = 'pending' "
            "AND (membership_generation != ?2 OR key_epoch != ?3)"));
        TRY_VOID(stmt.bind_all(shared_project_id, membership_generation, key_epoch, now));
        TRY_VOID(stmt.run());
        // The count belongs to the connection's latest change, so it is read before the lock is
        // released.
        return guard->conn().changes();
    }();
    if (!changed) return std::unexpected(fmt::format("Retire rotated task-sync outbox: {}", changed.error().message));
    return *changed;
}

// Checks run from cheap to specific: the id's form before any store read, then presence, then
// role. The binding's state is not looked at, so a caller that needs an active board must check
// that itself.
Outcome<SharedTaskBoard> owned_local_board(SharedBoardStore& boards, std::string const& shared_project_id,
                                           std::string_view not_owner_text) {
    if (auto valid = task_sync::validate_canonical_uuid(shared_project_id); !valid)
        return std::unexpected(valid.error());
    auto board = boards.local_board_for_share(shared_project_id);
    if (!board) return std::unexpected(board.error());
    if (!*board) return std::unexpected(std::string("This shared-board binding is not stored locally."));
    if ((*board)->role != "owner") return std::unexpected(std::string(not_owner_text));
    return std::move(**board);
}

}  // namespace ravel::task_collaboration
