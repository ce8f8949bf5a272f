/*
 * Journals git operations in one table: a record is inserted whole, read back singly or as a list,
 * and taken through a recovery by two conditional updates. Reads and updates match on the
 * effective path, which falls back to the project path when the row has no repository path. The
 * claim turns an 'available' row into 'recovering' and the later update touches only a
 * 'recovering' row, so the claim has to come first. The methods share nothing but the database,
 * and each holds its lock while its statement runs.
 */
#include "storage/git_operation_records.h"

#include <limits>

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// NULLIF turns an empty repository_path into NULL, and COALESCE then takes project_path, so a row
// with project_path '/p' and repository_path '' is found under '/p'. The reads and both recovery
// updates use this one expression, which keeps them agreeing on which rows belong to a path.
constexpr std::string_view kEffectivePath = "COALESCE(NULLIF(repository_path, ''), project_path)";

// The expression is both the third selected column and the WHERE test. The path is always ?1, so
// placeholders in the tail start at ?2.
std::string select_sql(std::string_view tail) {
    return fmt::format(
        "SELECT id, project_path, {0}, session_id, operation, status, message, before_head_sha, after_head_sha, "
        "branch, before_proof_json, after_proof_json, undo_token_json, error_kind, error_message, created_at, "
        "recovery_status, recovery_error, recovered_at FROM git_operation_records WHERE {0} = ?1 {1}",
        kEffectivePath, tail);
}

// Columns are read by position, so the indexes must follow the SELECT list in select_sql. The
// first column that fails to decode ends the read with its error.
sqlite::Result<GitOperationRecord> read_record(sqlite::Statement const& s) {
    using namespace storage;
    GitOperationRecord r;
    r.id = TRY(read_text(s, 0));
    r.project_path = TRY(read_text(s, 1));
    // Holds the effective path, so a row stored with an empty repository_path comes back with its
    // project path here.
    r.repository_path = TRY(read_text(s, 2));
    r.session_id = TRY(read_optional_text(s, 3));
    r.operation = TRY(read_text(s, 4));
    r.status = TRY(read_text(s, 5));
    r.message = TRY(read_text(s, 6));
    r.before_head_sha = TRY(read_optional_text(s, 7));
    r.after_head_sha = TRY(read_optional_text(s, 8));
    r.branch = TRY(read_optional_text(s, 9));
    r.before_proof_json = TRY(read_optional_text(s, 10));
    r.after_proof_json = TRY(read_optional_text(s, 11));
    r.undo_token_json = TRY(read_optional_text(s, 12));
    r.error_kind = TRY(read_optional_text(s, 13));
    r.error_message = TRY(read_optional_text(s, 14));
    r.created_at = TRY(read_i64(s, 15));
    r.recovery_status = TRY(read_text(s, 16));
    r.recovery_error = TRY(read_optional_text(s, 17));
    r.recovered_at = TRY(read_optional_i64(s, 18));
    return r;
}

}  // namespace

Result<void> insert_git_operation_record(Database& db, GitOperationRecord const& r) {
    static constexpr std::string_view kSql =
        "INSERT INTO git_operation_records (id, project_path, repository_path, session_id, operation, status, "
        "message, before_head_sha, after_head_sha, branch, before_proof_json, after_proof_json, undo_token_json, "
        "error_kind, error_message, created_at, recovery_status, recovery_error, recovered_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";
    auto guard = TRY(db.lock());
    // The arguments bind in order to ?1 through ?19, so a new column needs the same place in the
    // column list, the placeholders and this call.
    return storage::worded_done(
        storage::exec_statement(guard.conn(), kSql, r.id, r.project_path, r.repository_path, r.session_id, r.operation,
                                r.status, r.message, r.before_head_sha, r.after_head_sha, r.branch,
                                r.before_proof_json, r.after_proof_json, r.undo_token_json, r.error_kind,
                                r.error_message, r.created_at, r.recovery_status, r.recovery_error, r.recovered_at),
        "Insert git operation record");
}

Result<std::optional<GitOperationRecord>> get_git_operation_record(Database& db, std::string const& id,
                                                                   std::string const& repository_path) {
    // Built once, on the first call, and reused. The path binds before the id, the reverse of the
    // method's parameter order.
    static std::string const sql = select_sql("AND id = ?2");
    auto guard = TRY(db.lock());
    return storage::worded(
        storage::query_optional<GitOperationRecord>(guard.conn(), sql, read_record, repository_path, id),
        "Read Git operation record");
}

Result<std::vector<GitOperationRecord>> list_git_operation_records(Database& db, std::string const& repository_path,
                                                                   std::uint64_t limit) {
    static std::string const sql = select_sql("ORDER BY created_at DESC, id DESC LIMIT ?2");
    // SQLite integers are signed and a negative LIMIT means no limit. A plain cast would turn
    // 2^64-1 into -1 and return every row; clamping gives 2^63-1 instead.
    auto const bound = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(sql);
    if (!stmt) return std::unexpected(db_error("Prepare Git operation list", stmt.error()));
    if (auto b = stmt->bind_all(repository_path, bound); !b)
        return std::unexpected(db_error("Query Git operation list", b.error()));
    std::vector<GitOperationRecord> out;
    // A step gives an error, false at the end, or true with a row to decode. One bad row fails the
    // whole list, so callers never get a partial one.
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error("Decode Git operation row", row.error()));
        if (!*row) break;
        auto record = read_record(*stmt);
        if (!record) return std::unexpected(db_error("Decode Git operation row", record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

Result<bool> claim_git_operation_recovery(Database& db, std::string const& id, std::string const& repository_path) {
    // Test and change are one statement, so of two callers claiming the same record the first
    // changes one row and the second finds 'recovering' and changes none. The error of an earlier
    // attempt is cleared.
    static std::string const sql = fmt::format(
        "UPDATE git_operation_records SET recovery_status = 'recovering', recovery_error = NULL "
        "WHERE id = ?1 AND {} = ?2 AND recovery_status = 'available'",
        kEffectivePath);
    auto guard = TRY(db.lock());
    auto changed = TRY(storage::worded(storage::exec_statement(guard.conn(), sql, id, repository_path),
                                       "Claim Git recovery"));
    // False covers an unknown id, another path and a record that is not available; callers can't
    // tell these apart from the result.
    return changed == 1;
}

Result<bool> update_git_operation_recovery(Database& db, std::string const& id, std::string const& repository_path,
                                           std::string const& status, std::optional<std::string> const& error,
                                           std::optional<std::int64_t> recovered_at) {
    // The status is stored as given, without a check against a list; passing 'available' makes the
    // record claimable again. An absent error or time is written as NULL and replaces the earlier
    // value.
    static std::string const sql = fmt::format(
        "UPDATE git_operation_records SET recovery_status = ?3, recovery_error = ?4, recovered_at = ?5 "
        "WHERE id = ?1 AND {} = ?2 AND recovery_status = 'recovering'",
        kEffectivePath);
    auto guard = TRY(db.lock());
    auto changed = TRY(storage::worded(
        storage::exec_statement(guard.conn(), sql, id, repository_path, status, error, recovered_at),
        "Update Git recovery"));
    return changed == 1;
}

}  // namespace ravel
