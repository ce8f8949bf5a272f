/*
 * Keeps the register of vaults, one row per project path and meta flag, and answers questions
 * about it. The public functions take the shared connection through lock_database and hold it
 * until they return. vault_id_of works on a connection that is already locked, which lets
 * ensure_vault_row look again without giving up its guard.
 */
#include "recall/index/index_store.h"

#include "core/fs.h"
#include "core/time_format.h"
#include "recall/index/db_access.h"
#include "storage/statements.h"

namespace ravel::recall {

// The lock lasts as long as the returned guard, so a caller should do slow work, such as reading
// files, before asking for it.
RecallResult<Database::Guard> lock_database(Database& db) {
    auto guard = db.lock();
    if (!guard) return std::unexpected(RecallError::db(guard.error().text()));
    return std::move(*guard);
}

}  // namespace ravel::recall

namespace ravel::recall::index {

namespace {

// The flag is part of the key: one project path can have a row with 0 and another with 1.
constexpr std::string_view kLookupVault = "SELECT id FROM recall_vaults WHERE project_path = ?1 AND is_meta = ?2";

sqlite::Result<std::optional<std::int64_t>> vault_id_of(sqlite::Connection& conn, std::string_view project_path,
                                                        bool is_meta) {
    return storage::query_optional<std::int64_t>(
        conn, kLookupVault, [](sqlite::Statement const& s) -> sqlite::Result<std::int64_t> { return s.column_int64(0); },
        project_path, std::int64_t{is_meta ? 1 : 0});
}

}  // namespace

RecallResult<std::optional<std::int64_t>> lookup_vault(Database& db, std::string_view project_path, bool is_meta) {
    auto guard = TRY(lock_database(db));
    return recall_db(vault_id_of(guard.conn(), project_path, is_meta));
}

// The lock is released between the look-up and the insert. If two callers both find no row and the
// first inserts id 7, the second's insert breaks a constraint and its second look-up returns 7 as
// well.
RecallResult<std::int64_t> ensure_vault_row(Database& db, std::string_view project_path,
                                            std::filesystem::path const& vault_path, bool is_meta) {
    if (auto found = TRY(lookup_vault(db, project_path, is_meta))) return *found;
    auto guard = TRY(lock_database(db));
    auto inserted = storage::exec_statement(guard.conn(),
                                            "INSERT INTO recall_vaults (project_path, vault_path, is_meta, created_at) "
                                            "VALUES (?1, ?2, ?3, ?4)",
                                            project_path, path_text(vault_path), std::int64_t{is_meta ? 1 : 0},
                                            rfc3339_utc());
    // Read while the guard is held, since another insert on the shared connection would change the
    // value.
    if (inserted) return guard->last_insert_rowid();
    // Registered by another caller between our look-up and the insert: the
    // row is there now.
    if (inserted.error().is_constraint()) {
        // When no row is found here, some other constraint failed, and the insert's own error is
        // returned below.
        if (auto found = vault_id_of(guard.conn(), project_path, is_meta); found && *found) return **found;
    }
    return std::unexpected(db_failure(inserted.error()));
}

RecallResult<std::optional<IndexStatus>> status_for_project(Database& db, std::string_view project_path) {
    auto guard = TRY(lock_database(db));
    auto row = storage::query_optional<IndexStatus>(
        guard.conn(),
        "SELECT id, project_path, vault_path, is_meta, last_indexed_at FROM recall_vaults "
        "WHERE project_path = ?1 AND is_meta = 0",
        [](sqlite::Statement const& s) -> sqlite::Result<IndexStatus> {
            // The columns follow the order of the SELECT; the fixed 0 is the note count, filled in
            // by the second query.
            return IndexStatus{s.column_int64(0), s.column_text(1), s.column_text(2), s.column_int64(3) != 0, 0,
                               s.column_optional_text(4)};
        },
        project_path);
    if (!row || !*row) return std::optional<IndexStatus>();
    IndexStatus status = std::move(**row);
    // Runs under the same guard as the first query, so no other user of the shared connection can
    // change the rows in between.
    auto count = storage::query_optional<std::int64_t>(
        guard.conn(), "SELECT COUNT(*) FROM recall_notes WHERE vault_id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<std::int64_t> { return s.column_int64(0); }, status.vault_id);
    if (!count) return std::unexpected(db_failure(count.error()));
    status.note_count = count->value_or(0);
    return std::optional<IndexStatus>(std::move(status));
}

// An id without a row changes nothing and still counts as success. reindex_vault does not call
// this: it holds the lock already and writes the stamp inside its own transaction.
RecallResult<void> touch_last_indexed_at(Database& db, std::int64_t vault_id) {
    auto guard = TRY(lock_database(db));
    auto updated = storage::exec_statement(guard.conn(), "UPDATE recall_vaults SET last_indexed_at = ?1 WHERE id = ?2",
                                           rfc3339_utc(), vault_id);
    if (!updated) return std::unexpected(db_failure(updated.error()));
    return {};
}

}  // namespace ravel::recall::index
