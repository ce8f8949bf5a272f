/*
 * Finds handover runs that have stopped making progress, copies each into the archive table and
 * deletes it from the live one. The entry point opens a transaction on the caller's connection,
 * scan builds the full list of stale runs, release handles them one by one, and the list is
 * returned after the commit. The first error ends the work and leads to a rollback. Release
 * depends on that transaction: without it, a failed delete would leave a run both archived and
 * live.
 */
#include "storage/ownership_heal.h"

#include <fmt/format.h>

#include "storage/migrator.h"
#include "storage/row_reader.h"

namespace ravel::storage {

namespace {

// Active runs idle this long are released whatever state their target session is in, even when
// stale_after_hours is larger.
constexpr std::int64_t kActiveReleaseHours = 168;

// Cutoffs are compared as text, which matches time order only while updated_at is stored in this
// same strftime layout. The LEFT JOIN keeps runs whose target session row is missing, so t.id IS
// NULL can pick them out. With ?1 as "-24 hours", an active run idle for 30 hours is taken if its
// target is unset, missing, or closed with was_open 0 or null; one closed with was_open 1 waits
// for ?2.
constexpr std::string_view kScanSql = R"sql(
SELECT h.run_id, h.source_session_id, h.source_workspace_path, h.source_branch, h.phase, h.status, h.updated_at
FROM handover_runs h
LEFT JOIN sessions t ON t.id = h.target_session_id
WHERE h.updated_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  AND (
    (h.status IN ('failed', 'cancelled') AND h.updated_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1))
    OR (h.status = 'active' AND h.updated_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1)
        AND (h.target_session_id IS NULL OR t.id IS NULL
             OR (t.status = 'closed' AND COALESCE(t.was_open, 0) = 0)))
    OR (h.status = 'active' AND h.updated_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?2))
  )
ORDER BY h.updated_at ASC
)sql";

Result<std::vector<ReleasedOwnershipLock>> scan(sqlite::Connection& conn, std::int64_t stale_after_hours) {
    auto stmt = conn.prepare(kScanSql);
    if (!stmt) return std::unexpected(step_error("Prepare ownership heal scan failed: {}", stmt.error()));
    if (auto r = stmt->bind_all(fmt::format("-{} hours", stale_after_hours),
                                fmt::format("-{} hours", kActiveReleaseHours));
        !r)
        return std::unexpected(step_error("Scan abandoned ownership failed: {}", r.error()));
    std::vector<ReleasedOwnershipLock> locks;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(step_error("Scan abandoned ownership failed: {}", row.error()));
        if (!*row) break;
        ReleasedOwnershipLock lock;
        // Holds the first column error of the row, so one check after the reads covers them all.
        std::optional<sqlite::Error> bad;
        auto text = [&](int col, std::string& out) {
            auto v = read_text(*stmt, col);
            if (v) out = std::move(*v);
            else if (!bad) bad = v.error();
        };
        text(0, lock.run_id);
        text(1, lock.source_session_id);
        text(2, lock.source_workspace_path);
        if (auto branch = read_optional_text(*stmt, 3)) lock.source_branch = std::move(*branch);
        else if (!bad) bad = branch.error();
        text(4, lock.phase);
        text(5, lock.status);
        text(6, lock.updated_at);
        if (bad) return std::unexpected(step_error("Read abandoned ownership failed: {}", *bad));
        lock.blocks_source_restore = lock.status == "active";
        locks.push_back(std::move(lock));
    }
    return locks;
}

Result<void> release(sqlite::Connection& conn, ReleasedOwnershipLock const& lock) {
    auto note = lock.blocks_source_restore
                    ? fmt::format("abandoned workspace ownership: no progress since {} (blocked source session restore)",
                                  lock.updated_at)
                    : fmt::format("abandoned recovery tombstone: no progress since {}", lock.updated_at);
    auto archive_error = [&](sqlite::Error const& e) {
        return AppError::database(fmt::format("Archive released ownership {} failed: {}", lock.run_id, e.message));
    };
    // Copies straight from the live row, so columns the scan never read, such as
    // recovery_snapshot, are kept too. OR REPLACE overwrites an archived row that clashes on a
    // unique key.
    auto archive = conn.prepare(
        "INSERT OR REPLACE INTO handover_runs_released (run_id, source_session_id, target_session_id, "
        "source_workspace_path, source_workspace_key, source_branch, target_provider, phase, status, "
        "recovery_snapshot, created_at, updated_at, released_at, release_reason) "
        "SELECT run_id, source_session_id, target_session_id, source_workspace_path, source_workspace_key, "
        "source_branch, target_provider, phase, status, recovery_snapshot, created_at, updated_at, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?2 FROM handover_runs WHERE run_id = ?1");
    if (!archive) return std::unexpected(archive_error(archive.error()));
    if (auto r = archive->bind_all(lock.run_id, note); !r) return std::unexpected(archive_error(r.error()));
    auto archived = archive->run();
    if (!archived) return std::unexpected(archive_error(archived.error()));
    // A count of 0 means the SELECT matched no live row, so the whole heal stops before the
    // delete.
    if (*archived != 1)
        return std::unexpected(
            AppError::database(fmt::format("Ownership lock {} vanished before it could be archived", lock.run_id)));

    auto delete_error = [&](sqlite::Error const& e) {
        return AppError::database(fmt::format("Release ownership lock {} failed: {}", lock.run_id, e.message));
    };
    auto remove = conn.prepare("DELETE FROM handover_runs WHERE run_id = ?1");
    if (!remove) return std::unexpected(delete_error(remove.error()));
    if (auto r = remove->bind(1, lock.run_id); !r) return std::unexpected(delete_error(r.error()));
    auto removed = remove->run();
    if (!removed) return std::unexpected(delete_error(removed.error()));
    if (*removed != 1)
        return std::unexpected(
            AppError::database(fmt::format("Ownership lock {} failed removal verification", lock.run_id)));
    return {};
}

}  // namespace

Result<std::vector<ReleasedOwnershipLock>> release_abandoned_handover_locks_on(sqlite::Connection& conn,
                                                                               std::int64_t stale_after_hours) {
    // A value of -5 would format as "--5 hours", which SQLite does not accept as a time modifier.
    if (stale_after_hours < 0) return std::unexpected(AppError::database("stale_after_hours must not be negative"));
    // SQLite refuses BEGIN inside an open transaction, so the connection must not be in one. That
    // failure returns here, before the rollback below could touch the outer transaction.
    if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r)
        return std::unexpected(step_error("Begin ownership heal failed: {}", r.error()));
    // Early returns inside the lambda land in result, so a failed scan, release or commit still
    // reaches the rollback.
    auto result = [&]() -> Result<std::vector<ReleasedOwnershipLock>> {
        auto locks = TRY(scan(conn, stale_after_hours));
        for (auto const& lock : locks) TRY_VOID(release(conn, lock));
        if (auto r = conn.execute_batch("COMMIT"); !r)
            return std::unexpected(step_error("Commit ownership heal failed: {}", r.error()));
        return locks;
    }();
    // SQLite can roll back by itself after some errors, hence the in_transaction test. The
    // rollback's own outcome is dropped so that the caller gets the original error.
    if (!result && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    return result;
}

}  // namespace ravel::storage
