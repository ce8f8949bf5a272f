// Start-up repairs of the handover ledger, the task-sync journal and the
// managed-session reservations.
#include "storage/startup_repairs.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "storage/migrator.h"
#include "storage/row_reader.h"
#include "storage/schema.h"

namespace ravel::storage {

namespace {

// The messages go in with their "{}" still in place and each names its own step, so an error tells
// which statement of which repair stopped the start.
AppError fail(std::string_view message, sqlite::Error const& e) { return step_error(message, e); }

// Rolls back a transaction the routine began; a failing ROLLBACK is ignored
// so that the first error is the one reported.
void rollback(sqlite::Connection& conn) {
    // SQLite ends a transaction by itself on some failures, such as a full disk, and a ROLLBACK
    // would then have nothing to end. Inside an enclosing transaction in_transaction() answers for
    // the routine's own, so only the routine's savepoint is undone.
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
}

// A row copied out of handover_runs; key is empty where the column is NULL.
struct ActiveHandover {
    std::string run_id;
    std::string path;
    std::optional<std::string> key;
};

// Reads the whole list before anything is changed. The SELECT is finalized on return, which the
// caller relies on: SQLite refuses to drop an index while a statement of the same connection is
// still reading. One unreadable row fails the whole list.
Result<std::vector<ActiveHandover>> read_active_handovers(sqlite::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT run_id, source_workspace_path, source_workspace_key FROM handover_runs WHERE status = 'active' "
        "ORDER BY run_id");
    if (!stmt) return std::unexpected(fail("Read legacy workspace keys failed: {}", stmt.error()));
    std::vector<ActiveHandover> runs;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(fail("Query legacy workspace keys failed: {}", row.error()));
        if (!*row) break;
        auto id = read_text(*stmt, 0);
        if (!id) return std::unexpected(fail("Decode legacy workspace keys failed: {}", id.error()));
        auto path = read_text(*stmt, 1);
        if (!path) return std::unexpected(fail("Decode legacy workspace keys failed: {}", path.error()));
        auto key = read_optional_text(*stmt, 2);
        // Tests whether decoding failed, not whether the column was NULL: a NULL is a successful
        // read that holds an empty optional.
        if (!key) return std::unexpected(fail("Decode legacy workspace keys failed: {}", key.error()));
        runs.push_back({std::move(*id), std::move(*path), std::move(*key)});
    }
    return runs;
}

// Neither begins nor ends a transaction; the caller does both. SQLite's schema changes are
// transactional, so a rollback after a failure here brings back the dropped index along with the
// old keys.
Result<void> normalize_handover_keys_in_transaction(sqlite::Connection& conn) {
    auto runs = TRY(read_active_handovers(conn));
    bool index_dropped = false;
    for (auto const& run : runs) {
        auto key = canonical_workspace_key(run.path);
        if (!key) {
            // Not resolvable now is not gone for good: an unmounted volume
            // comes back. The run keeps its row and is looked at again at
            // the next start.
            spdlog::warn(
                "[database] Handover run {} keeps its workspace key: {} does not resolve ({}); retrying at the next "
                "start",
                run.run_id, run.path, os_error_text(key.error()));
            continue;
        }
        // An empty stored key equals no text, so a NULL is always filled in. Once a key is
        // canonical it compares equal at the next start, which then neither writes the row nor
        // drops the index on its account.
        if (run.key == *key) continue;
        // A rewritten key may now equal another active run's key. The unique
        // index is set aside until the ownership step fails every run of such
        // a group and creates it again.
        if (!index_dropped) {
            // IF EXISTS covers a start that follows one which committed the drop but ended before
            // the index was created again.
            if (auto r = conn.execute_batch("DROP INDEX IF EXISTS idx_handover_runs_active_workspace"); !r)
                return std::unexpected(fail("Normalize legacy workspace key failed: {}", r.error()));
            index_dropped = true;
        }
        auto stmt = conn.prepare("UPDATE handover_runs SET source_workspace_key = ?2 WHERE run_id = ?1");
        if (!stmt) return std::unexpected(fail("Normalize legacy workspace key failed: {}", stmt.error()));
        // bind_all numbers its arguments from 1 in the order given, so run_id is ?1 and the key
        // ?2, although ?2 comes first in the SQL.
        if (auto r = stmt->bind_all(run.run_id, *key); !r)
            return std::unexpected(fail("Normalize legacy workspace key failed: {}", r.error()));
        if (auto r = stmt->run(); !r)
            return std::unexpected(fail("Normalize legacy workspace key failed: {}", r.error()));
    }
    return {};
}

// Must run inside the caller's transaction: both tables are dropped and replaced in one batch, and
// a batch that stops halfway keeps what it has already done. The one flag serves both tables, so
// the inbox has to have or lack asset_refs_json together with the outbox.
Result<void> rebuild_task_sync_journal(sqlite::Connection& conn, bool outbox_has_assets) {
    // Spliced into the SELECT as an SQL expression: the column itself, or the quoted literal '[]',
    // which gives every row copied from the older shape an empty JSON list.
    std::string_view assets = outbox_has_assets ? "asset_refs_json" : "'[]'";
    // Each table is built under a temporary name, filled, and renamed once the old one is dropped.
    // The indexes come last because the old table's indexes hold their names until it goes;
    // created earlier, IF NOT EXISTS would find those and make nothing. The schema texts are
    // inserted with no separator, so each must end with its own semicolon.
    auto sql = fmt::format(
        "DROP TABLE IF EXISTS task_sync_outbox_v2_next;\n"
        "{}"
        "INSERT INTO task_sync_outbox_v2_next (operation_id, shared_project_id, actor_device_id, actor_sequence, "
        "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
        "asset_refs_json, state, server_sequence, rejection_code, created_at, updated_at)\n"
        "SELECT operation_id, shared_project_id, actor_device_id, actor_sequence, membership_generation, key_epoch, "
        "schema_version, operation_class, ciphertext, ciphertext_hash, signature, {}, state, server_sequence, "
        "rejection_code, created_at, updated_at FROM task_sync_outbox;\n"
        "DROP TABLE task_sync_outbox;\n"
        "ALTER TABLE task_sync_outbox_v2_next RENAME TO task_sync_outbox;\n"
        "CREATE INDEX IF NOT EXISTS idx_task_sync_outbox_flush "
        "ON task_sync_outbox(shared_project_id, state, created_at ASC);\n"
        "DROP TABLE IF EXISTS task_sync_inbox_v2_next;\n"
        "{}"
        "INSERT INTO task_sync_inbox_v2_next (shared_project_id, server_sequence, operation_id, actor_device_id, "
        "actor_sequence, membership_generation, key_epoch, schema_version, operation_class, ciphertext, "
        "ciphertext_hash, signature, asset_refs_json, state, received_at, applied_at)\n"
        "SELECT shared_project_id, server_sequence, operation_id, actor_device_id, actor_sequence, "
        "membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, "
        "{}, state, received_at, applied_at FROM task_sync_inbox;\n"
        "DROP TABLE task_sync_inbox;\n"
        "ALTER TABLE task_sync_inbox_v2_next RENAME TO task_sync_inbox;\n"
        "CREATE INDEX IF NOT EXISTS idx_task_sync_inbox_apply "
        "ON task_sync_inbox(shared_project_id, state, server_sequence ASC);\n",
        schema::task_sync_outbox_sql("task_sync_outbox_v2_next"), assets,
        schema::task_sync_inbox_sql("task_sync_inbox_v2_next"), assets);
    if (auto r = conn.execute_batch(sql); !r)
        return std::unexpected(fail("Rebuild task-sync transport journal for V2 failed: {}", r.error()));
    return {};
}

// Returns SQLite's bare error so that the caller can word it for its own step. A query without a
// row counts as 0.
sqlite::Result<std::int64_t> count_of(sqlite::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? stmt->column_int64(0) : 0;
}

// The unique index covers only rows whose settled_at is NULL: one attempt may have many settled
// 'agent_turn' sessions but a single open one.
constexpr std::string_view kManagedSessionIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_orchestration_managed_sessions_owner
    ON orchestration_managed_sessions(run_id, step_id, attempt);
CREATE UNIQUE INDEX IF NOT EXISTS idx_orchestration_managed_sessions_one_active_purpose
    ON orchestration_managed_sessions(run_id, step_id, attempt, purpose) WHERE settled_at IS NULL;
)sql";

// Runs its own transaction, so a failure at any step leaves the old table as it was.
// has_settled_at says whether the old table has that column to copy.
Result<void> rebuild_managed_sessions(sqlite::Connection& conn, bool has_settled_at) {
    if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r)
        return std::unexpected(fail("Begin managed session lifecycle migration failed: {}", r.error()));
    // Rolls back before it hands on the error, so the steps below can return at once without
    // leaving the transaction open.
    auto step = [&](std::string const& sql, std::string_view message) -> Result<void> {
        if (auto r = conn.execute_batch(sql); !r) {
            auto error = fail(message, r.error());
            rollback(conn);
            return std::unexpected(std::move(error));
        }
        return {};
    };
    TRY_VOID(step(R"sql(
DROP TABLE IF EXISTS orchestration_managed_sessions_next;
CREATE TABLE orchestration_managed_sessions_next (
    session_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    attempt INTEGER NOT NULL CHECK (attempt > 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('agent_turn', 'workspace_materialization', 'private_review')),
    created_at INTEGER NOT NULL,
    settled_at INTEGER
);
)sql",
                  "Create managed session lifecycle table failed: {}"));
    // Without the old column every row arrives with a NULL settled_at and so counts as open. The
    // copy also passes the new CHECKs: a row with attempt 0 or an unlisted purpose fails it and
    // undoes the rebuild.
    TRY_VOID(step(fmt::format("INSERT INTO orchestration_managed_sessions_next (session_id, run_id, step_id, attempt, "
                              "purpose, created_at, settled_at) SELECT session_id, run_id, step_id, attempt, purpose, "
                              "created_at, {} FROM orchestration_managed_sessions;",
                              has_settled_at ? "settled_at" : "NULL"),
                  "Copy managed session lifecycle rows failed: {}"));
    // Dropping the old table frees both its name and its index names. The unique index is checked
    // against the copied rows here, so two open rows of the same run, step, attempt and purpose
    // fail this step.
    TRY_VOID(step(fmt::format("DROP TABLE orchestration_managed_sessions;\n"
                              "ALTER TABLE orchestration_managed_sessions_next RENAME TO orchestration_managed_sessions;\n"
                              "{}",
                              kManagedSessionIndexes),
                  "Finalize managed session lifecycle migration failed: {}"));
    TRY_VOID(step("COMMIT", "Commit managed session lifecycle migration failed: {}"));
    return {};
}

}  // namespace

std::expected<std::string, std::error_code> canonical_workspace_key(std::string_view path) {
    std::string text(path);
    // realpath reads up to the first NUL, so "/a\0b" would resolve as "/a" and yield the key of
    // another folder.
    if (text.empty() || text.find('\0') != std::string::npos)
        return std::unexpected(std::make_error_code(text.empty() ? std::errc::no_such_file_or_directory
                                                                 : std::errc::invalid_argument));
    // Given a null buffer, realpath allocates the result with malloc, hence the free as deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
    // The key is for comparing: where bytes were replaced it no longer names the folder on disk.
    return utf8_lossy(resolved.get());
}

Result<void> normalize_active_handover_workspace_keys(sqlite::Connection& conn) {
    if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r)
        return std::unexpected(fail("Begin workspace-key migration failed: {}", r.error()));
    if (auto r = normalize_handover_keys_in_transaction(conn); !r) {
        rollback(conn);
        return r;
    }
    // A COMMIT refused because the database is busy leaves the transaction open, so it has to be
    // rolled back explicitly.
    if (auto r = conn.execute_batch("COMMIT"); !r) {
        auto error = fail("Commit workspace-key migration failed: {}", r.error());
        rollback(conn);
        return std::unexpected(std::move(error));
    }
    return {};
}

Result<void> migrate_task_sync_v2_transport_journal(sqlite::Connection& conn) {
    Migrator m(conn);
    auto sql = m.table_sql("task_sync_outbox");
    if (!sql) return std::unexpected(fail("Inspect task-sync transport journal migration failed: {}", sql.error()));
    auto assets = m.column_count("task_sync_outbox", "asset_refs_json");
    if (!assets)
        return std::unexpected(fail("Inspect task-sync asset-reference migration failed: {}", assets.error()));
    bool const has_assets = *assets > 0;
    // The shape is read from the stored CREATE TABLE text as well as from the columns, since a
    // column count cannot show which operations the table names. All the signs must be present: a
    // text with task.assignment.set but not task.assets.set is rebuilt. A current table returns
    // here, before any transaction begins.
    if (!sql->empty() && sql->find("task.assignment.set") != std::string::npos &&
        sql->find("task.assets.set") != std::string::npos && sql->find("asset_refs_json") != std::string::npos &&
        has_assets)
        return {};

    // A deferred BEGIN takes no lock yet, so another connection's write lock shows up as a failure
    // of the rebuild, not of this statement.
    if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r)
        return std::unexpected(fail("Begin task-sync transport journal migration failed: {}", r.error()));
    if (auto r = rebuild_task_sync_journal(conn, has_assets); !r) {
        rollback(conn);
        return r;
    }
    if (auto r = conn.execute_batch("COMMIT"); !r) {
        auto error = fail("Commit task-sync transport journal migration failed: {}", r.error());
        rollback(conn);
        return std::unexpected(std::move(error));
    }
    return {};
}

Result<void> migrate_orchestration_managed_session_lifecycle(sqlite::Connection& conn) {
    Migrator m(conn);
    auto settled = m.column_count("orchestration_managed_sessions", "settled_at");
    if (!settled)
        return std::unexpected(fail("Inspect managed session lifecycle migration failed: {}", settled.error()));
    // Origin 'u' marks indexes made by a UNIQUE constraint. The primary key's index ('pk') and
    // those made by CREATE INDEX ('c') are left out; otherwise the rebuilt table, which has both,
    // would be rebuilt at every start.
    auto unique = count_of(conn, "SELECT COUNT(*) FROM pragma_index_list('orchestration_managed_sessions') "
                                 "WHERE origin = 'u'");
    if (!unique)
        return std::unexpected(fail("Inspect managed session uniqueness migration failed: {}", unique.error()));
    auto foreign = count_of(conn, "SELECT COUNT(*) FROM pragma_foreign_key_list('orchestration_managed_sessions')");
    if (!foreign)
        return std::unexpected(fail("Inspect managed session ownership migration failed: {}", foreign.error()));

    // Any one sign is enough. With settled_at present, one UNIQUE constraint and no foreign key
    // (1, 1, 0) the table is rebuilt and its settled_at values are kept; (1, 0, 0) is the current
    // shape and is left alone.
    if (*settled == 0 || *unique > 0 || *foreign > 0) TRY_VOID(rebuild_managed_sessions(conn, *settled > 0));

    // Does nothing after a rebuild, which has already made both indexes; it serves a table of the
    // right shape that lacks one.
    if (auto r = conn.execute_batch(kManagedSessionIndexes); !r)
        return std::unexpected(fail("Index managed session lifecycle failed: {}", r.error()));
    return {};
}

}  // namespace ravel::storage
