/*
 * Stores and reads rows of changelog_entries through the shared Database. The public functions
 * that touch the database take its lock first and keep the guard while their statement runs, so a
 * poisoned lock ends the call before any SQL. Full-row queries build their SELECT from
 * kChangelogColumns and turn each result into a struct with changelog_row_from_sql, which reads by
 * position; the column list and that reader must therefore change together. Caller values are
 * bound as parameters, and only the constant column list is formatted into the SQL.
 */
#include "storage/changelog_entries.h"

#include <fmt/format.h>

#include "core/text.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// A failed read is dropped here rather than passed on, so one unreadable optional column doesn't
// cost the caller the whole row.
std::string text_or(sqlite::Statement const& s, int col, std::string_view fallback) {
    auto v = storage::read_text(s, col);
    return v ? std::move(*v) : std::string(fallback);
}

std::int32_t i32_or(sqlite::Statement const& s, int col, std::int32_t fallback) {
    return storage::read_i32(s, col).value_or(fallback);
}

}  // namespace

// Cuts the list at its commas, trims each name and joins them again with the prefix in front: with
// "ce.", "id, session_id" becomes "ce.id, ce.session_id". The order is kept, which the positional
// reader depends on.
std::string changelog_columns(std::string_view prefix) {
    std::string out;
    std::string_view rest = kChangelogColumns;
    for (;;) {
        auto comma = rest.find(',');
        if (!out.empty()) out += ", ";
        out += prefix;
        // For the last name comma is npos, so substr takes all that remains; the loop ends only
        // after that name has been added.
        out += trim(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Column c + n must hold the n-th name of kChangelogColumns, counted from zero. A failed read
// among the first eight returns its error at once and yields no row; from c + 8 on, the fallbacks
// take over.
sqlite::Result<ChangelogEntryRow> changelog_row_from_sql(sqlite::Statement const& s, int c) {
    ChangelogEntryRow row;
    row.id = TRY(storage::read_text(s, c + 0));
    row.session_id = TRY(storage::read_text(s, c + 1));
    row.timestamp = TRY(storage::read_text(s, c + 2));
    row.headline = TRY(storage::read_text(s, c + 3));
    row.description = TRY(storage::read_text(s, c + 4));
    row.category = TRY(storage::read_text(s, c + 5));
    row.files_changed = TRY(storage::read_text(s, c + 6));
    row.turn_index = TRY(storage::read_i32(s, c + 7));
    row.technical_details = text_or(s, c + 8, "");
    row.tools_summary = text_or(s, c + 9, "");
    row.lines_added = i32_or(s, c + 10, 0);
    row.lines_removed = i32_or(s, c + 11, 0);
    row.tests_added = i32_or(s, c + 12, 0);
    row.commit_hash = text_or(s, c + 13, "");
    row.branch = text_or(s, c + 14, "");
    row.snapshot_tree = text_or(s, c + 15, "");
    row.file_stats = text_or(s, c + 16, "[]");
    row.base_tree = text_or(s, c + 17, "");
    row.repeat_count = i32_or(s, c + 18, 1);
    return row;
}

Result<void> insert_changelog_entry(Database& db, NewChangelogEntry const& e) {
    // The guard has to outlive the statement, since it holds the mutex that protects conn().
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT INTO changelog_entries (id, session_id, timestamp, headline, description, "
                                "category, files_changed, turn_index, technical_details, tools_summary) VALUES (?1, "
                                "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                                e.id, e.session_id, e.timestamp, e.headline, e.description, e.category,
                                e.files_changed, e.turn_index, e.technical_details, e.tools_summary),
        "Insert changelog entry failed");
}

Result<std::vector<ChangelogEntryRow>> list_changelog_entries(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    std::string sql = fmt::format(
        "SELECT {} FROM changelog_entries WHERE session_id = ?1 ORDER BY turn_index DESC, timestamp DESC",
        kChangelogColumns);
    return storage::list_rows<ChangelogEntryRow>(
        guard.conn(), sql, [](sqlite::Statement const& s) { return changelog_row_from_sql(s); }, session_id);
}

Result<std::vector<ProjectChangelogEntryRow>> list_changelog_entries_by_project(Database& db,
                                                                               std::string_view project_path) {
    auto guard = TRY(db.lock());
    // Both tables have an id column, so the entry columns need the "ce." prefix to be unambiguous.
    // The inner join leaves out entries whose session row doesn't exist.
    std::string sql = fmt::format(
        "SELECT {}, s.name FROM changelog_entries ce JOIN sessions s ON ce.session_id = s.id WHERE s.project_path = "
        "?1 ORDER BY ce.timestamp DESC",
        changelog_columns("ce."));
    return storage::list_rows<ProjectChangelogEntryRow>(
        guard.conn(), sql,
        [](sqlite::Statement const& s) -> sqlite::Result<ProjectChangelogEntryRow> {
            ProjectChangelogEntryRow row;
            row.entry = TRY(changelog_row_from_sql(s));
            // The entry takes columns 0 to 18, so the session name is at 19; a column added to
            // kChangelogColumns moves this index.
            row.session_name = TRY(storage::read_text(s, 19));
            return row;
        },
        project_path);
}

namespace {

// Takes the connection, not the Database, so the caller must already hold the lock and keep it
// until this returns.
Result<ChangelogEntryRow> load_entry(sqlite::Connection& conn, std::string_view entry_id, std::string_view session_id,
                                     std::string_view operation) {
    std::string sql = fmt::format("SELECT {} FROM changelog_entries WHERE id = ?1 AND session_id = ?2", kChangelogColumns);
    auto row = storage::query_optional<ChangelogEntryRow>(
        conn, sql, [](sqlite::Statement const& s) { return changelog_row_from_sql(s); }, entry_id, session_id);
    // Two layers are checked: the outer one is a failed query, the inner one a query that matched
    // nothing. Both become errors worded with operation, so a caller never gets an empty entry.
    if (!row) return std::unexpected(db_error(operation, row.error()));
    if (!*row) return std::unexpected(db_error(operation, storage::no_rows_error()));
    return std::move(**row);
}

}  // namespace

Result<ChangelogEntryRow> get_changelog_entry(Database& db, std::string_view entry_id, std::string_view session_id) {
    auto guard = TRY(db.lock());
    return load_entry(guard.conn(), entry_id, session_id, "Load changelog entry failed");
}

Result<void> delete_changelog_entry(Database& db, std::string_view entry_id) {
    auto guard = TRY(db.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(), "DELETE FROM changelog_entries WHERE id = ?1", entry_id),
        "Delete changelog entry failed");
}

// The lock is released between the update and the read-back; the read shows
// the row as it is at that moment.
Result<ChangelogEntryRow> bump_changelog_repeat(Database& db, std::string_view entry_id, std::string_view session_id,
                                                std::string_view timestamp) {
    {
        // This block ends the guard's life before get_changelog_entry locks again; the mutex isn't
        // recursive, so one thread must not lock it twice.
        auto guard = TRY(db.lock());
        auto changed = TRY(storage::worded(
            storage::exec_statement(guard.conn(),
                                    "UPDATE changelog_entries SET repeat_count = repeat_count + 1, timestamp = ?3 "
                                    "WHERE id = ?1 AND session_id = ?2",
                                    entry_id, session_id, timestamp),
            "Bump changelog repeat failed"));
        // An id that exists under a different session matches no row, so it is reported as not
        // found, just like an unknown id.
        if (changed != 1)
            return std::unexpected(AppError::database(
                fmt::format("Changelog entry {} was not found for session {}", entry_id, session_id)));
    }
    return get_changelog_entry(db, entry_id, session_id);
}

Result<RecentChangelogHeadlines> recent_changelog_headlines(Database& db, std::string_view session_id,
                                                            std::int32_t limit) {
    // One guard covers both queries, so no other user of this Database can change the entries
    // between the headlines and the count.
    auto guard = TRY(db.lock());
    RecentChangelogHeadlines out;
    // SQLite treats a negative LIMIT as no limit, so -1 is raised to 0 and returns no headlines
    // instead of all of them.
    out.headlines = TRY(storage::list_rows<std::string>(
        guard.conn(),
        "SELECT headline FROM changelog_entries WHERE session_id = ?1 ORDER BY turn_index DESC, timestamp DESC "
        "LIMIT ?2",
        [](sqlite::Statement const& s) { return storage::read_text(s, 0); }, session_id, std::max(limit, 0)));
    // The count is a courtesy: when it cannot be read the headlines still count.
    auto total = storage::query_optional<std::int32_t>(
        guard.conn(), "SELECT COUNT(*) FROM changelog_entries WHERE session_id = ?1",
        [](sqlite::Statement const& s) { return storage::read_i32(s, 0); }, session_id);
    // The count ignores limit: with 12 entries and a limit of 5, there are 5 headlines and a total
    // of 12.
    out.total = total && *total ? **total : 0;
    return out;
}

}  // namespace ravel
