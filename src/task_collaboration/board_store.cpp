#include "task_collaboration/board_store.h"

#include <chrono>

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/uuid_text.h"
#include "storage/database.h"
#include "storage/row_reader.h"

namespace ravel::task_collaboration {

namespace {

std::string storage_text(AppError const& error) { return error.message(); }

// The text without Unicode white space at either end, as code points.
std::u32string trimmed(std::string_view text) {
    auto points = decode_utf8(text);
    std::size_t begin = 0, end = points.size();
    while (begin < end && is_unicode_white_space(points[begin])) ++begin;
    while (end > begin && is_unicode_white_space(points[end - 1])) --end;
    return points.substr(begin, end - begin);
}

}  // namespace

Outcome<void> validate_board(SharedTaskBoard const& board) {
    auto fail = [](char const* text) { return std::unexpected(std::string(text)); };
    auto id = canonical_uuid(board.shared_project_id);
    if (!id) return fail("Shared project id must be a UUID");
    if (board.role != "owner" && board.role != "editor") return fail("Shared board role must be owner or editor");
    if (board.state != "left" && board.state != "active" && board.state != "paused" && board.state != "revoked" &&
        board.state != "key_pending")
        return fail("Shared board state is invalid");
    if (trimmed(board.board_path).empty()) return fail("Shared board path must not be empty");
    if (trimmed(board.board_title).size() > 200) return fail("Shared board title is invalid");
    if (board.role == "editor" && board.board_path != "shared-board:" + *id)
        return fail("An editor board must use its synthetic shared-board path");
    if (board.membership_generation <= 0 || board.key_epoch <= 0 || board.last_server_sequence < 0)
        return fail("Shared board epoch values are invalid");
    if (board.protocol_version != "task-sync-v2" || board.schema_version != 2)
        return fail("Shared board protocol metadata is invalid");
    return {};
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Outcome<std::optional<SharedTaskBoard>> DatabaseSharedBoardStore::local_board_for_share(
    std::string const& shared_project_id) {
    auto failed = [](std::string const& text) {
        return std::unexpected(fmt::format("Failed to list shared task boards: {}", text));
    };
    auto guard = db_.lock();
    if (!guard) return failed(storage_text(guard.error()));
    auto found = [&]() -> sqlite::Result<std::optional<SharedTaskBoard>> {
        auto stmt = TRY(guard->conn().prepare(
            "SELECT shared_project_id, board_path, role, state, protocol_version, schema_version, "
            "membership_generation, key_epoch, last_server_sequence, updated_at, board_title "
            "FROM shared_task_boards WHERE shared_project_id = ?1"));
        TRY_VOID(stmt.bind_all(shared_project_id));
        if (!TRY(stmt.step())) return std::nullopt;
        SharedTaskBoard b;
        b.shared_project_id = TRY(storage::read_text(stmt, 0));
        b.board_path = TRY(storage::read_text(stmt, 1));
        b.role = TRY(storage::read_text(stmt, 2));
        b.state = TRY(storage::read_text(stmt, 3));
        b.protocol_version = TRY(storage::read_text(stmt, 4));
        b.schema_version = TRY(storage::read_i64(stmt, 5));
        b.membership_generation = TRY(storage::read_i64(stmt, 6));
        b.key_epoch = TRY(storage::read_i64(stmt, 7));
        b.last_server_sequence = TRY(storage::read_i64(stmt, 8));
        b.updated_at = TRY(storage::read_i64(stmt, 9));
        b.board_title = TRY(storage::read_text(stmt, 10));
        return b;
    }();
    if (!found) return failed(storage_text(db_error("Query shared_task_boards", found.error())));
    return std::move(*found);
}

Outcome<std::optional<TaskSyncReconstructionState>> DatabaseSharedBoardStore::task_sync_reconstruction_state(
    std::string const& shared_project_id) {
    auto guard = db_.lock();
    if (!guard) return std::unexpected(fmt::format("Lock poisoned: {}", Database::poison_text()));
    auto found = [&]() -> sqlite::Result<std::optional<TaskSyncReconstructionState>> {
        auto stmt = TRY(guard->conn().prepare(
            "SELECT shared_project_id, canonical_state, high_water, membership_generation, key_epoch, updated_at "
            "FROM task_sync_reconstruction_state WHERE shared_project_id = ?1"));
        TRY_VOID(stmt.bind_all(shared_project_id));
        if (!TRY(stmt.step())) return std::nullopt;
        TaskSyncReconstructionState s;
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

Outcome<void> DatabaseSharedBoardStore::replace_shared_task_board_projection_with_reconstruction(
    SharedTaskBoard const&, std::vector<ProjectTask> const&, TaskSyncReconstructionState const&) {
    // The projection of a shared board onto its task rows belongs to the
    // task-sync store, which this build does not have yet.
    return std::unexpected(std::string("Shared task boards cannot be stored locally in this build."));
}

Outcome<std::int64_t> DatabaseSharedBoardStore::reject_superseded_task_sync_outbox_operations(
    std::string const& shared_project_id, std::int64_t membership_generation, std::int64_t key_epoch,
    std::int64_t now) {
    auto guard = db_.lock();
    if (!guard) return std::unexpected(fmt::format("Lock poisoned: {}", Database::poison_text()));
    auto changed = [&]() -> sqlite::Result<std::int64_t> {
        auto stmt = TRY(guard->conn().prepare(
            "UPDATE task_sync_outbox SET state = 'rejected', rejection_code = 'epoch_rotated', updated_at = ?4 "
            "WHERE shared_project_id = ?1 AND state = 'pending' "
            "AND (membership_generation != ?2 OR key_epoch != ?3)"));
        TRY_VOID(stmt.bind_all(shared_project_id, membership_generation, key_epoch, now));
        TRY_VOID(stmt.run());
        return guard->conn().changes();
    }();
    if (!changed) return std::unexpected(fmt::format("Retire rotated task-sync outbox: {}", changed.error().message));
    return *changed;
}

}  // namespace ravel::task_collaboration
