/*
 * Stores changelog entries with their captures and moves each capture from "pending" through
 * "summarizing" to "complete". Inserting writes both rows at version 0, claiming raises the
 * version to 1 and returns the material for a summary, and completing has to present that version
 * to replace the entry's texts. These three writers hold the database lock, work in one
 * transaction and commit as their last database step, so a step that fails earlier returns with
 * nothing committed. Two readers tell where a session's next turn stands and what its latest
 * capture recorded.
 */
#include "storage/changelog_captures.h"

#include <fmt/format.h>

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using storage::exec_statement;
using storage::worded;

// A deferred transaction takes no SQLite lock until its first statement. In the writers below that
// statement is an INSERT or UPDATE, so a database locked by another connection shows up there,
// under that statement's wording and not under this one's.
Result<sqlite::Transaction> begin(sqlite::Connection& conn, std::string_view operation) {
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred);
    if (!tx) return std::unexpected(db_error(operation, tx.error()));
    return std::move(*tx);
}

// A commit can fail after every statement has succeeded, so callers return their result only once
// this has.
Result<void> commit(sqlite::Transaction& tx, std::string_view operation) {
    if (auto committed = tx.commit(); !committed) return std::unexpected(db_error(operation, committed.error()));
    return {};
}

}  // namespace

Result<ChangelogCapturePosition> changelog_capture_position(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    ChangelogCapturePosition out;
    // MAX over no rows is NULL, which COALESCE makes -1, so a session without entries starts at
    // turn 0. Turns 0, 1 and 4 give 5: gaps are not filled. The index is only read here, not
    // reserved, so it holds until another entry of the session is stored.
    auto next = TRY(worded(storage::query_optional<std::int32_t>(
                               guard.conn(),
                               "SELECT COALESCE(MAX(turn_index), -1) + 1 FROM changelog_entries WHERE session_id = ?1",
                               [](sqlite::Statement const& s) { return storage::read_i32(s, 0); }, session_id),
                           "Load next changelog turn failed"));
    out.next_turn_index = next.value_or(0);
    // Entries with an empty snapshot_tree are passed over, so the base can be older than the last
    // turn: with a tree at turn 3 and none at turn 4, the next index is 5 and the base is turn
    // 3's. The timestamp decides between entries that share a turn index.
    out.previous_base = TRY(worded(
        storage::query_optional<ChangelogCapturePosition::PreviousBase>(
            guard.conn(),
            "SELECT snapshot_tree, branch FROM changelog_entries WHERE session_id = ?1 AND snapshot_tree <> '' ORDER "
            "BY turn_index DESC, timestamp DESC LIMIT 1",
            [](sqlite::Statement const& s) -> sqlite::Result<ChangelogCapturePosition::PreviousBase> {
                auto snapshot_tree = TRY(storage::read_text(s, 0));
                auto branch = TRY(storage::read_optional_text(s, 1));
                return ChangelogCapturePosition::PreviousBase{std::move(snapshot_tree), std::move(branch)};
            },
            session_id),
        "Load changelog snapshot base failed"));
    return out;
}

Result<std::optional<LatestChangelogCaptureContext>> latest_changelog_capture_context(Database& db,
                                                                                       std::string_view session_id) {
    auto guard = TRY(db.lock());
    // Latest goes by the entry's turn index, which is why the entry is joined; the capture's
    // created_at only breaks ties. The capture's state is not looked at, so a pending one counts
    // as much as a completed one.
    return worded(storage::query_optional<LatestChangelogCaptureContext>(
                      guard.conn(),
                      "SELECT cc.entry_id, cc.user_prompt, cc.has_verified_changes, cc.created_at FROM "
                      "changelog_captures cc JOIN changelog_entries ce ON ce.id = cc.entry_id AND ce.session_id = "
                      "cc.session_id WHERE cc.session_id = ?1 ORDER BY ce.turn_index DESC, cc.created_at DESC LIMIT 1",
                      [](sqlite::Statement const& s) -> sqlite::Result<LatestChangelogCaptureContext> {
                          LatestChangelogCaptureContext c;
                          c.entry_id = TRY(storage::read_text(s, 0));
                          c.user_prompt = TRY(storage::read_text(s, 1));
                          c.has_verified_changes = TRY(storage::read_flag_i64(s, 2));
                          c.created_at = TRY(storage::read_text(s, 3));
                          return c;
                      },
                      session_id),
                  "Load latest changelog capture failed");
}

Result<ChangelogEntryRow> insert_secure_changelog_capture(Database& db, SecureChangelogCapture const& c) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // Declared after the guard, the transaction is destroyed before it, so the lock is still held
    // when an early return ends the transaction.
    auto tx = TRY(begin(conn, "Begin changelog capture failed"));
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO changelog_entries (id, session_id, timestamp, headline, description, "
                                   "category, files_changed, turn_index, technical_details, tools_summary, "
                                   "lines_added, lines_removed, tests_added, commit_hash, branch, snapshot_tree, "
                                   "file_stats, base_tree) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                                   "?13, ?14, ?15, ?16, ?17, ?18)",
                                   c.entry_id, c.session_id, c.timestamp, c.headline, c.description, c.category,
                                   c.files_changed, c.turn_index, c.technical_details, c.tools_summary, c.lines_added,
                                   c.lines_removed, c.tests_added, c.commit_hash, c.branch, c.snapshot_tree,
                                   c.file_stats, c.base_tree),
                    "Insert captured changelog entry failed"));
    // State and version are written as literals because a claim looks for exactly "pending" and 0.
    // The last value, ?12, is the entry's timestamp, so both rows carry the same time.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO changelog_captures (id, nonce, entry_id, session_id, "
                                   "implementation_evidence, user_prompt, assistant_summary, tools_used, session_mode, "
                                   "has_verified_changes, attributable_commit_subject, state, version, created_at) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending', 0, ?12)",
                                   c.capture_id, c.nonce, c.entry_id, c.session_id, c.implementation_evidence,
                                   c.user_prompt, c.assistant_summary, c.tools_used, c.session_mode,
                                   c.has_verified_changes, c.attributable_commit_subject, c.timestamp),
                    "Insert private changelog capture failed"));
    // The transaction sees its own uncommitted insert, so the caller gets the row as the table
    // holds it and not an echo of its arguments.
    std::string sql = fmt::format("SELECT {} FROM changelog_entries WHERE id = ?1 AND session_id = ?2", kChangelogColumns);
    auto stored = storage::query_optional<ChangelogEntryRow>(
        conn, sql, [](sqlite::Statement const& s) { return changelog_row_from_sql(s); }, c.entry_id, c.session_id);
    if (!stored) return std::unexpected(db_error("Load inserted changelog capture failed", stored.error()));
    // The query can succeed and still find no row; that is made an error here, so the double
    // dereference at the end always has a value.
    if (!*stored) return std::unexpected(db_error("Load inserted changelog capture failed", storage::no_rows_error()));
    TRY_VOID(commit(tx, "Commit changelog capture failed"));
    return std::move(**stored);
}

// Exactly once rests on the conditional update: of two claims of one capture
// only one can change its row.
Result<ClaimedChangelogCapture> claim_changelog_capture(Database& db, std::string_view capture_id,
                                                        std::string_view nonce, std::string_view session_id) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin changelog summary claim failed"));
    // The check and the change are one statement. The first claim takes the row from "pending" and
    // 0 to "summarizing" and 1, and a second then matches nothing. An unknown id, a wrong nonce
    // and another session also change 0 rows, so all of them get the same error.
    auto changed = TRY(worded(exec_statement(conn,
                                             "UPDATE changelog_captures SET state = 'summarizing', version = version + "
                                             "1 WHERE id = ?1 AND nonce = ?2 AND session_id = ?3 AND state = 'pending' "
                                             "AND version = 0",
                                             capture_id, nonce, session_id),
                              "Claim changelog summary failed"));
    if (changed != 1) return std::unexpected(AppError::database("Invalid or already-consumed changelog capture"));
    // The capture's columns fill positions 0 to 10 and the entry's start at 11; a capture column
    // added here moves that offset in the reader below. The id alone is enough in the WHERE, since
    // the update has just matched nonce and session in this transaction.
    std::string sql =
        "SELECT cc.id, cc.entry_id, cc.session_id, cc.implementation_evidence, cc.user_prompt, cc.assistant_summary, "
        "cc.tools_used, cc.session_mode, cc.has_verified_changes, cc.attributable_commit_subject, cc.version, " +
        changelog_columns("ce.") +
        " FROM changelog_captures cc JOIN changelog_entries ce ON ce.id = cc.entry_id AND ce.session_id = "
        "cc.session_id WHERE cc.id = ?1";
    auto claimed = storage::query_optional<ClaimedChangelogCapture>(
        conn, sql,
        [](sqlite::Statement const& s) -> sqlite::Result<ClaimedChangelogCapture> {
            ClaimedChangelogCapture c;
            c.capture_id = TRY(storage::read_text(s, 0));
            c.entry_id = TRY(storage::read_text(s, 1));
            c.session_id = TRY(storage::read_text(s, 2));
            c.implementation_evidence = TRY(storage::read_text(s, 3));
            c.user_prompt = TRY(storage::read_text(s, 4));
            c.assistant_summary = TRY(storage::read_text(s, 5));
            c.tools_used = TRY(storage::read_text(s, 6));
            c.session_mode = TRY(storage::read_text(s, 7));
            c.has_verified_changes = TRY(storage::read_flag_i64(s, 8));
            c.attributable_commit_subject = TRY(storage::read_optional_text(s, 9));
            // Read after the update, so this is the raised version, 1, which the completion must
            // hand back.
            c.version = TRY(storage::read_i64(s, 10));
            c.entry = TRY(changelog_row_from_sql(s, 11));
            return c;
        },
        capture_id);
    if (!claimed) return std::unexpected(db_error("Load claimed changelog capture failed", claimed.error()));
    // The join yields no row when the capture's entry is gone or belongs to another session.
    // Returning before the commit keeps the claim from being recorded.
    if (!*claimed) return std::unexpected(db_error("Load claimed changelog capture failed", storage::no_rows_error()));
    TRY_VOID(commit(tx, "Commit changelog summary claim failed"));
    return std::move(**claimed);
}

Result<void> complete_changelog_capture(Database& db, std::string_view capture_id, std::string_view session_id,
                                        std::int64_t version, std::string_view entry_id,
                                        ChangelogSummaryTexts const& summary) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(begin(conn, "Begin changelog summary completion failed"));
    // Version 1 from the claim matches here and becomes 2. A repeated completion finds the state
    // no longer "summarizing" and changes 0 rows, so it stops before it can touch the entry's
    // texts.
    auto completed = TRY(worded(exec_statement(conn,
                                               "UPDATE changelog_captures SET state = 'complete', version = version + 1 "
                                               "WHERE id = ?1 AND session_id = ?2 AND entry_id = ?3 AND state = "
                                               "'summarizing' AND version = ?4",
                                               capture_id, session_id, entry_id, version),
                                "Complete changelog summary state failed"));
    if (completed != 1) return std::unexpected(AppError::database("Stale or already-completed changelog summary"));
    // Only the five texts are replaced; the file list, line counts, commit and trees stay as
    // captured. Ids are bound first, as ?1 and ?2, although they stand last in the statement.
    auto updated = TRY(worded(exec_statement(conn,
                                             "UPDATE changelog_entries SET headline = ?3, description = ?4, category = "
                                             "?5, technical_details = ?6, tools_summary = ?7 WHERE id = ?1 AND "
                                             "session_id = ?2",
                                             entry_id, session_id, summary.headline, summary.description,
                                             summary.category, summary.technical_details, summary.tools_summary),
                              "Update claimed changelog entry failed"));
    // SQLite counts matched rows even when the new texts equal the old ones, so 0 means that the
    // entry is missing. The return then leaves the capture's move to "complete" uncommitted.
    if (updated != 1) return std::unexpected(AppError::database("Claimed changelog entry no longer exists"));
    return commit(tx, "Commit changelog summary completion failed");
}

}  // namespace ravel
