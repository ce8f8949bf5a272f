// The file index with its path full-text mirror, fingerprints and counts,
// path search and co-change.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "project_context/storage/database.h"
#include "project_context/storage/sql_helpers.h"
#include "storage/row_reader.h"

namespace ravel::project_context::storage {

namespace {

// The conflict target is the project, workspace and path triple, so a path has one row per
// workspace key. An update rewrites the row in place and keeps its id, which the full-text row
// depends on. The prefix "excluded." names the values of the refused insert. The table's own
// column excluded, which the reads below filter on, is in neither list, so indexing a file again
// leaves it as it was.
constexpr std::string_view kFileUpsert =
    "INSERT INTO pc_files (project_key, workspace_key, path, content_hash, size, mtime_ms, git_status, is_untracked, "
    "classification, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(project_key, workspace_key, path) DO UPDATE SET content_hash = excluded.content_hash, "
    "size = excluded.size, mtime_ms = excluded.mtime_ms, git_status = excluded.git_status, "
    "is_untracked = excluded.is_untracked, classification = excluded.classification, "
    "indexed_at = excluded.indexed_at";
// The full-text row of a file lives under the file row's id, looked up first
// so that the full-text statements take it as a plain value (several times
// faster over a batch than statements that select it themselves).
constexpr std::string_view kFileId =
    "SELECT id FROM pc_files WHERE project_key = ?1 AND workspace_key = ?2 AND path = ?3";
// Deletes nothing when the id has no full-text row, so it can run for new files as well.
constexpr std::string_view kPathFtsDeleteById = "DELETE FROM pc_paths_fts WHERE rowid = ?1";
// The row id must be free when this runs, so the delete by the same id goes first.
constexpr std::string_view kPathFtsInsertById = "INSERT INTO pc_paths_fts (rowid, path) VALUES (?1, ?2)";
// The rows of a workspace and the project-wide rows, the workspace's own row
// first for each path.
constexpr std::string_view kFingerprintRows =
    "SELECT path, size, mtime_ms, content_hash FROM (SELECT path, size, mtime_ms, content_hash, "
    "ROW_NUMBER() OVER (PARTITION BY path ORDER BY (workspace_key = '') ASC) AS rn FROM pc_files "
    "WHERE project_key = ?1 AND (workspace_key = ?2 OR workspace_key = ''){}) WHERE rn = 1";

// Clamps a 64-bit count into the unsigned 32-bit range instead of letting the cast wrap: -1 gives
// 0, and 5000000000 gives 4294967295.
std::uint32_t to_count(std::int64_t value) {
    if (value < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The fingerprint of each path of the workspace and the project-wide rows,
// the workspace's own row winning; with_metadata reads only rows with
// excluded = 0, with their size and modification time. Unreadable rows are
// skipped; a failing step ends the map.
std::map<std::string, FileMetadata> fingerprint_rows(sqlite::Connection& conn, std::string_view project_key,
                                                     std::string_view workspace_key, bool with_metadata) {
    std::map<std::string, FileMetadata> rows;
    // The extra condition goes inside the inner query, before the rows of a path are ranked. A
    // workspace row with excluded set therefore drops out first, and a project-wide row for the
    // same path can take its place. In the ranking, (workspace_key = '') is 0 for the workspace's
    // own row and 1 for the project-wide one, so ascending order puts the own row first.
    auto stmt = conn.prepare(fmt::format(kFingerprintRows, with_metadata ? " AND excluded = 0" : ""));
    if (!stmt) {
        // A failed read is logged and answered with an empty map, which callers cannot tell from
        // an empty index.
        log_read_degraded(stmt.error());
        return rows;
    }
    if (auto b = stmt->bind_all(project_key, workspace_key); !b) {
        log_read_degraded(b.error());
        return rows;
    }
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        auto path = ravel::storage::read_text(*stmt, 0);
        auto hash = ravel::storage::read_text(*stmt, 3);
        if (!path || !hash) continue;
        // Without metadata the size and time stay 0 and mean "not read", not an empty file.
        FileMetadata meta{0, 0, std::move(*hash)};
        if (with_metadata) {
            auto size = ravel::storage::read_i64(*stmt, 1);
            auto mtime = ravel::storage::read_i64(*stmt, 2);
            if (!size || !mtime) continue;
            // A negative stored size is raised to 0 before the cast, since -1 would otherwise
            // become a huge unsigned number.
            meta.size = static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
            meta.mtime_ms = *mtime;
        }
        // The query keeps rank 1 alone, so each path comes once and nothing already in the map is
        // overwritten.
        rows[*path] = std::move(meta);
    }
    return rows;
}

}  // namespace

// Writes the batch in one transaction, and for each file brings the path's full-text row in step
// right after the file row. The result adds up what the file upserts report; the full-text writes
// are not counted.
PcResult<std::size_t> PcDatabase::upsert_files(std::string_view project_key, std::string_view workspace_key,
                                               std::vector<FileRow> const& rows) {
    if (rows.empty()) return 0;
    // Held until the transaction has ended, because conn_ is shared with the other methods and
    // their statements must not land inside this transaction.
    std::lock_guard lock(mutex_);
    // The write lock is taken at the start, waiting for other writers of the
    // file as long as the busy timeout allows.
    return in_transaction(conn_, kBeginImmediate, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
        // Taken once, so all rows of the batch carry the same indexed_at.
        std::string const indexed_at = now_iso();
        // The four statements are prepared once and then reset and bound again for each row, which
        // spares parsing the SQL per file.
        auto upsert = conn.prepare(kFileUpsert);
        if (!upsert) return err(upsert.error());
        auto file_id = conn.prepare(kFileId);
        if (!file_id) return err(file_id.error());
        auto fts_delete = conn.prepare(kPathFtsDeleteById);
        if (!fts_delete) return err(fts_delete.error());
        auto fts_insert = conn.prepare(kPathFtsInsertById);
        if (!fts_insert) return err(fts_insert.error());
        std::size_t count = 0;
        for (auto const& row : rows) {
            (void)upsert->reset();
            // SQLite refuses new bindings on a statement that has been stepped and not reset,
            // hence the reset before each bind. The arguments follow ?1 to ?10 in kFileUpsert, so
            // the two must change together.
            if (auto b = upsert->bind_all(project_key, workspace_key, row.path, row.content_hash, to_i64(row.size),
                                          row.mtime_ms, row.git_status, std::int64_t{row.is_untracked ? 1 : 0},
                                          row.classification, indexed_at);
                !b)
                return err(b.error());
            auto changed = upsert->run();
            if (!changed) return err(changed.error());
            count += static_cast<std::size_t>(*changed);
            // The full-text row follows the file row's id, which an update keeps.
            (void)file_id->reset();
            // The id is looked up rather than taken from the last insert, since an upsert that
            // ends as an update inserts no row.
            if (auto b = file_id->bind_all(project_key, workspace_key, row.path); !b) return err(b.error());
            auto found = file_id->step();
            if (!found) return err(found.error());
            // The upsert above has just written this key in the same transaction, so a missing row
            // is an error and not a case to skip.
            if (!*found) return err(sqlite::Error{SQLITE_NOTFOUND, SQLITE_NOTFOUND, "Query returned no rows"});
            std::int64_t const id = file_id->column_int64(0);
            (void)fts_delete->reset();
            // Delete, then insert under the same id. For an updated file with id 7, full-text row
            // 7 is dropped and written again; for a new file the delete finds nothing.
            if (auto b = fts_delete->bind(1, id); !b) return err(b.error());
            if (auto r = fts_delete->run(); !r) return err(r.error());
            (void)fts_insert->reset();
            if (auto b = fts_insert->bind_all(id, row.path); !b) return err(b.error());
            if (auto r = fts_insert->run(); !r) return err(r.error());
        }
        return count;
    });
}

// Removes files under exactly this workspace key, so project-wide rows of the same paths stay
// unless the key passed is itself empty. A path that is not indexed, or is listed a second time,
// adds 0 to the count.
PcResult<std::size_t> PcDatabase::delete_files(std::string_view project_key, std::string_view workspace_key,
                                               std::vector<std::string> const& paths) {
    if (paths.empty()) return 0;
    std::lock_guard lock(mutex_);
    // Reads each file's id before it writes: the write lock is taken first.
    return in_transaction(conn_, kBeginImmediate, [&](sqlite::Connection& conn) -> PcResult<std::size_t> {
        auto err = [](sqlite::Error const& e) -> PcResult<std::size_t> { return std::unexpected(sqlite_error(e)); };
        auto file_id = conn.prepare(kFileId);
        if (!file_id) return err(file_id.error());
        auto fts_delete = conn.prepare(kPathFtsDeleteById);
        if (!fts_delete) return err(fts_delete.error());
        auto file_delete =
            conn.prepare("DELETE FROM pc_files WHERE project_key = ?1 AND workspace_key = ?2 AND path = ?3");
        if (!file_delete) return err(file_delete.error());
        std::size_t count = 0;
        for (auto const& path : paths) {
            // The full-text row goes first, while the file row still names its id.
            (void)file_id->reset();
            if (auto b = file_id->bind_all(project_key, workspace_key, path); !b) return err(b.error());
            auto found = file_id->step();
            if (!found) return err(found.error());
            // With no file row there is no id to delete by, and the file delete below then matches
            // nothing.
            if (*found) {
                std::int64_t const id = file_id->column_int64(0);
                (void)fts_delete->reset();
                if (auto b = fts_delete->bind(1, id); !b) return err(b.error());
                if (auto r = fts_delete->run(); !r) return err(r.error());
            }
            (void)file_delete->reset();
            if (auto b = file_delete->bind_all(project_key, workspace_key, path); !b) return err(b.error());
            auto changed = file_delete->run();
            if (!changed) return err(changed.error());
            count += static_cast<std::size_t>(*changed);
        }
        return count;
    });
}

// Returns path and content hash for each file, including rows with excluded set, which
// file_metadata_fingerprints leaves out.
std::map<std::string, std::string> PcDatabase::file_fingerprints(std::string_view project_key,
                                                                 std::string_view workspace_key) {
    std::map<std::string, std::string> out;
    std::lock_guard lock(mutex_);
    // fingerprint_rows takes no lock itself, so the lock above has to cover the call. The map it
    // returns lives until the loop ends, which lets the hashes be moved out of it.
    for (auto& [path, meta] : fingerprint_rows(conn_, project_key, workspace_key, /*with_metadata=*/false))
        out.emplace(path, std::move(meta.content_hash));
    return out;
}

// Returns size, modification time and hash for the rows with excluded = 0. A row whose size or
// time cannot be read is left out.
std::map<std::string, FileMetadata> PcDatabase::file_metadata_fingerprints(std::string_view project_key,
                                                                           std::string_view workspace_key) {
    std::lock_guard lock(mutex_);
    return fingerprint_rows(conn_, project_key, workspace_key, /*with_metadata=*/true);
}

// Returns the number of files first and the number of claims second. If either query fails, both
// come back as 0, so a caller does not get one real count beside a failed one.
std::pair<std::uint32_t, std::uint32_t> PcDatabase::status_counts(std::string_view project_key,
                                                                  std::string_view workspace_key) {
    std::lock_guard lock(mutex_);
    std::int64_t counts[2] = {0, 0};
    // The order matches the returned pair. Files are counted by distinct path, because one path
    // can have both a workspace row and a project-wide row: two such rows count as 1. Claims are
    // counted by row.
    char const* const queries[2] = {
        "SELECT COUNT(DISTINCT path) FROM pc_files WHERE project_key = ?1 AND "
        "(workspace_key = ?2 OR workspace_key = '') AND excluded = 0",
        "SELECT COUNT(*) FROM pc_claims WHERE project_key = ?1 AND (workspace_key = ?2 OR workspace_key = '') "
        "AND status != 'invalidated'",
    };
    for (int i = 0; i < 2; ++i) {
        auto stmt = conn_.prepare(queries[i]);
        if (!stmt) {
            log_read_degraded(stmt.error());
            return {0, 0};
        }
        if (auto b = stmt->bind_all(project_key, workspace_key); !b) {
            log_read_degraded(b.error());
            return {0, 0};
        }
        auto row = stmt->step();
        if (!row) {
            log_read_degraded(row.error());
            return {0, 0};
        }
        // COUNT yields one row even over an empty table, so no row at all is treated as a failed
        // read and not as 0.
        auto value = *row ? ravel::storage::read_i64(*stmt, 0)
                          : sqlite::Result<std::int64_t>(std::unexpected(
                                sqlite::Error{SQLITE_NOTFOUND, SQLITE_NOTFOUND, "Query returned no rows"}));
        if (!value) {
            log_read_degraded(value.error());
            return {0, 0};
        }
        counts[i] = *value;
    }
    return {to_count(counts[0]), to_count(counts[1])};
}

// Finds indexed paths through the full-text mirror. Terms that give no query return an empty list
// before the lock is taken.
std::vector<std::string> PcDatabase::search_paths_fts(std::string_view project_key, std::string_view workspace_key,
                                                      std::vector<std::string> const& terms, std::uint64_t limit) {
    auto query = fts_prefix_query(terms);
    if (!query) return {};
    std::vector<std::string> paths;
    std::lock_guard lock(mutex_);
    // The full-text rows hold just an id and a path, so project, workspace and excluded are
    // checked on the joined file row. DISTINCT merges a path stored both for the workspace and
    // project-wide. The order is by path and not by how well it matches, so the limit keeps the
    // first paths in that order.
    auto stmt = conn_.prepare(
        "SELECT DISTINCT f.path FROM pc_files f JOIN pc_paths_fts p ON p.rowid = f.id "
        "WHERE pc_paths_fts MATCH ?1 AND f.project_key = ?2 AND (f.workspace_key = ?3 OR f.workspace_key = '') "
        "AND f.excluded = 0 ORDER BY f.path LIMIT ?4");
    if (!stmt) {
        log_read_degraded(stmt.error());
        return paths;
    }
    if (auto b = stmt->bind_all(*query, project_key, workspace_key, clamp_limit(limit)); !b) {
        log_read_degraded(b.error());
        return paths;
    }
    for (;;) {
        auto row = stmt->step();
        // A failing step ends the list like the last row does, and the paths read so far are
        // returned.
        if (!row || !*row) break;
        if (auto path = ravel::storage::read_text(*stmt, 0)) paths.push_back(std::move(*path));
    }
    return paths;
}

// Ranks the paths that share commits with the seeds. Hits add up over the seeds: with commits {a,
// b} and {a, b, c}, seed a gives b 2 and c 1. With seeds a and b, c gets 1 from each and totals 2,
// although one commit is behind both.
std::vector<std::string> PcDatabase::co_changed_paths(std::string_view project_key,
                                                      std::vector<std::string> const& seeds, std::uint64_t limit) {
    if (seeds.empty()) return {};
    auto const clamped = clamp_limit(limit);
    std::unordered_set<std::string> const seed_set(seeds.begin(), seeds.end());
    std::unordered_map<std::string, std::int64_t> totals;
    {
        // The lock covers the database reads alone; merging and sorting below work on local data.
        std::lock_guard lock(mutex_);
        auto stmt = conn_.prepare(
            "SELECT o.path, COUNT(*) AS hits FROM pc_git_path_changes s JOIN pc_git_path_changes o "
            "ON o.project_key = s.project_key AND o.commit_hash = s.commit_hash AND o.path != s.path "
            "WHERE s.project_key = ?1 AND s.path = ?2 GROUP BY o.path ORDER BY hits DESC, o.path LIMIT ?3");
        if (!stmt) {
            log_read_degraded(stmt.error());
        } else {
            for (auto const& seed : seeds) {
                (void)stmt->reset();
                if (auto b = stmt->bind_all(project_key, seed, clamped); !b) {
                    log_read_degraded(b.error());
                    // Hits gathered from earlier seeds are kept and still ranked.
                    break;
                }
                for (;;) {
                    auto row = stmt->step();
                    if (!row || !*row) break;
                    auto path = ravel::storage::read_text(*stmt, 0);
                    auto hits = ravel::storage::read_i64(*stmt, 1);
                    if (!path || !hits) continue;
                    totals[*path] += *hits;
                }
            }
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> ranked;
    // The SQL leaves out just the seed it is bound to, so other seeds can appear among its results
    // and are dropped here.
    for (auto& [path, hits] : totals)
        if (!seed_set.contains(path)) ranked.emplace_back(path, hits);
    // The map has no fixed order, so equal hits are ordered by path to give the same list each
    // time.
    std::sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::string> out;
    for (auto& [path, hits] : ranked) {
        // The same limit bounds the rows read per seed and the merged list, which can be longer
        // than what one seed gave.
        if (out.size() >= static_cast<std::size_t>(clamped)) break;
        out.push_back(std::move(path));
    }
    return out;
}

}  // namespace ravel::project_context::storage
