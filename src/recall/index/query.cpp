/*
 * Runs the read queries over the recall index and returns their rows as IndexedNote values. Each
 * public function only builds its SQL text and a callback that binds the parameters; run_query
 * does the rest under the database lock: prepare, bind, step, and map each row with map_row. The
 * queries share kColumns, which map_row reads by position, and must name the notes table "n" for
 * it to resolve. Failures to lock, prepare or bind come back as errors, whereas a failure while
 * stepping ends the list early.
 */
#include "recall/index/query.h"

#include <fmt/format.h>

#include "core/text.h"
#include "recall/index/db_access.h"

namespace ravel::recall::index {

namespace {

// The order is a contract with map_row, which reads by index: 0 is n.id, 7 is n.severity, 9 is
// n.file_path.
constexpr std::string_view kColumns =
    "n.id, n.vault_id, n.note_id, n.type, n.title, n.status, n.trust, n.severity, n.last_verified_at, n.file_path";
// A null severity is not equal to 'recurring', so it falls to ELSE 1. Severity outranks trust: a
// recurring note of low trust (0, 4) sorts before a non-recurring one of high trust (1, 0).
constexpr std::string_view kLandmineOrder =
    "ORDER BY CASE WHEN n.severity = 'recurring' THEN 0 ELSE 1 END, "
    "CASE n.trust WHEN 'high' THEN 0 WHEN 'medium' THEN 1 WHEN 'inferred' THEN 2 WHEN 'seeded' THEN 3 "
    "WHEN 'low' THEN 4 ELSE 5 END, n.last_verified_at DESC";

bool text_column(sqlite::Statement const& s, int col) { return s.column_type(col) == SQLITE_TEXT; }

// One result row; none when a column does not hold its type.
std::optional<IndexedNote> map_row(sqlite::Statement const& s) {
    // Types are checked before any value is read, because SQLite converts a value of another type
    // on reading instead of reporting it.
    if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_INTEGER) return std::nullopt;
    // Column 7, the severity, is missing here because it alone may be null.
    for (int col : {2, 3, 4, 5, 6, 8, 9})
        if (!text_column(s, col)) return std::nullopt;
    if (!s.column_is_null(7) && !text_column(s, 7)) return std::nullopt;
    // Positional initialization: the field order of IndexedNote must match kColumns, so change
    // both together with the indexes above.
    return IndexedNote{s.column_int64(0), s.column_int64(1), s.column_text(2), s.column_text(3),
                       s.column_text(4),  s.column_text(5),  s.column_text(6), s.column_optional_text(7),
                       s.column_text(8),  s.column_text(9)};
}

// Prepares and binds under the lock, then reads rows until the end or the
// first failure while stepping (what was read so far is the answer).
template <class Bind>
RecallResult<std::vector<IndexedNote>> run_query(Database& db, std::string const& sql, Bind bind) {
    // The guard is declared before the statement, so the statement is destroyed first, while the
    // lock is still held.
    auto guard = TRY(lock_database(db));
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto bound = bind(*stmt); !bound) return std::unexpected(db_failure(bound.error()));
    std::vector<IndexedNote> out;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (auto note = map_row(*stmt)) out.push_back(std::move(*note));
    }
    return out;
}

}  // namespace

RecallResult<std::vector<IndexedNote>> backlinks_of(Database& db, std::int64_t row_id) {
    // The join selects the notes at the source end of the links; ?1 is the target's row id.
    return run_query(db,
                     fmt::format("SELECT {} FROM recall_notes n JOIN recall_note_links l ON l.src_note_id = n.id "
                                 "WHERE l.dst_note_id = ?1 AND n.status != 'archived' ORDER BY n.title",
                                 kColumns),
                     [&](sqlite::Statement& s) { return s.bind_all(row_id); });
}

RecallResult<std::vector<IndexedNote>> top_landmines(Database& db, std::int64_t vault_id, std::int64_t limit) {
    return run_query(db,
                     fmt::format("SELECT {} FROM recall_notes n WHERE n.vault_id = ?1 AND n.type = 'landmine' "
                                 "AND n.status != 'archived' {} LIMIT ?2",
                                 kColumns, kLandmineOrder),
                     [&](sqlite::Statement& s) { return s.bind_all(vault_id, limit); });
}

RecallResult<std::vector<IndexedNote>> search_notes_fts(Database& db, std::int64_t vault_id, std::string_view query,
                                                        std::int64_t limit) {
    // The full-text table's rowid is the note's id. FTS5 gives better matches a smaller rank, so
    // ascending order puts the best first. The expression is a bound value, parsed only when
    // stepping starts, which is why a malformed one yields an empty list and not an error.
    return run_query(db,
                     fmt::format("SELECT {} FROM recall_notes n JOIN recall_notes_fts f ON f.rowid = n.id "
                                 "WHERE n.vault_id = ?1 AND recall_notes_fts MATCH ?2 AND n.status != 'archived' "
                                 "ORDER BY rank LIMIT ?3",
                                 kColumns),
                     [&](sqlite::Statement& s) { return s.bind_all(vault_id, query, limit); });
}

RecallResult<std::vector<IndexedNote>> notes_by_path_overlap(Database& db, std::int64_t vault_id,
                                                             std::vector<std::string> const& paths,
                                                             std::int64_t limit) {
    // No paths can match nothing, so this answers without taking the lock.
    if (paths.empty()) return std::vector<IndexedNote>();
    std::vector<std::string> placeholders;
    placeholders.reserve(paths.size());
    // ?1 is the vault, so path i takes number i + 2. Two paths give ?2 and ?3, and the limit
    // becomes ?4.
    for (std::size_t i = 0; i < paths.size(); ++i) placeholders.push_back(fmt::format("?{}", i + 2));
    int const limit_index = static_cast<int>(paths.size()) + 2;
    // Only placeholder numbers enter the SQL text; the paths themselves are bound. DISTINCT is
    // needed because the join yields a note once for each of its paths that matches.
    auto const sql = fmt::format(
        "SELECT DISTINCT {} FROM recall_notes n JOIN recall_note_paths p ON p.note_id = n.id "
        "WHERE n.vault_id = ?1 AND n.status != 'archived' AND p.source_path IN ({}) {} LIMIT ?{}",
        kColumns, join(placeholders, ", "), kLandmineOrder, limit_index);
    // The number of paths is known only at run time, so the values are bound one by one, with the
    // same numbering as the placeholders.
    return run_query(db, sql, [&](sqlite::Statement& s) -> sqlite::Result<void> {
        TRY_VOID(s.bind(1, vault_id));
        for (std::size_t i = 0; i < paths.size(); ++i) TRY_VOID(s.bind(static_cast<int>(i) + 2, paths[i]));
        return s.bind(limit_index, limit);
    });
}

}  // namespace ravel::recall::index
