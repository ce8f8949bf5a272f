/*
 * Stores when usage windows reset and how much of each account window is used, merging reports
 * that may arrive late, incomplete or out of order. Single account reports go through a
 * conditional upsert that decides whether they describe the stored window, a newer one or an
 * outdated one; a full replacement skips that merge and swaps an agent's rows in one transaction.
 * An absent scope is stored as empty text and an unknown length as -1, since both belong to the
 * conflict key and SQLite treats NULLs in a unique key as distinct. Reading turns both back into
 * absent values.
 */
#include "storage/usage_window_store.h"

#include "core/text.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

// The distinct known lengths (0 or more) stored for an agent, scope and
// window type; two at most, as only "exactly one" matters.
sqlite::Result<std::vector<std::int64_t>> stored_durations(sqlite::Connection& conn, std::string const& agent_id,
                                                           std::string const& scope, std::string const& window_type) {
    // Rows of unknown length, stored as -1, are left out; a length of 0 counts as known.
    auto stmt = TRY(conn.prepare(
        "SELECT DISTINCT window_duration_mins FROM account_usage_windows "
        "WHERE agent_id = ?1 AND scope_id = ?2 AND window_type = ?3 AND window_duration_mins >= 0 LIMIT 2"));
    TRY_VOID(stmt.bind_all(agent_id, scope, window_type));
    std::vector<std::int64_t> out;
    while (TRY(stmt.step())) out.push_back(stmt.column_int64(0));
    return out;
}

// Every write of an account window passes its scope through here, so a padded scope and its
// trimmed form share one row, and a blank scope is the same as none.
std::string stored_scope(std::optional<std::string> const& scope) {
    return scope ? std::string(trim(*scope)) : std::string();
}

// Reads by position, so the indexes must follow the column order of the SELECT in
// list_account_usage_windows. It undoes the storage form of the key: empty scope and negative
// length become absent.
sqlite::Result<AccountUsageWindow> account_window_row(sqlite::Statement const& s) {
    AccountUsageWindow w;
    w.agent_id = TRY(storage::read_text(s, 0));
    std::string scope = TRY(storage::read_text(s, 1));
    if (!scope.empty()) w.scope_id = std::move(scope);
    w.window_type = TRY(storage::read_text(s, 2));
    std::int64_t duration = TRY(storage::read_i64(s, 3));
    if (duration >= 0) w.window_duration_mins = duration;
    w.window_label = TRY(storage::read_optional_text(s, 4));
    w.used_percent = TRY(storage::read_optional_f64(s, 5));
    w.remaining_percent = TRY(storage::read_optional_f64(s, 6));
    w.resets_at = TRY(storage::read_optional_f64(s, 7));
    w.credits_balance = TRY(storage::read_optional_text(s, 8));
    // NULL leaves the field absent, which keeps "not reported" apart from a reported false.
    if (auto unlimited = TRY(storage::read_optional_i64(s, 9))) w.credits_unlimited = *unlimited != 0;
    w.plan_type = TRY(storage::read_optional_text(s, 10));
    w.warning = TRY(storage::read_i64(s, 11)) != 0;
    w.updated_at = TRY(storage::read_i64(s, 12));
    return w;
}

}  // namespace

// The reset time only moves forward: with 500 stored, a report of 400 leaves 500. updated_at, in
// contrast, takes the incoming value in either case.
Result<void> upsert_usage_window(Database& db, std::string_view agent_id, std::string_view window_type,
                                 std::int64_t resets_at, std::int64_t updated_at) {
    static constexpr std::string_view kSql =
        "INSERT INTO usage_windows (agent_id, window_type, resets_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(agent_id, window_type) DO UPDATE SET "
        "resets_at = MAX(usage_windows.resets_at, excluded.resets_at), updated_at = excluded.updated_at";
    auto guard = TRY(db.lock());
    auto changed = storage::exec_statement(guard.conn(), kSql, agent_id, window_type, resets_at, updated_at);
    return storage::worded_done(std::move(changed), "Upsert usage_window");
}

// Take a stored reset of 1000 and 40 percent used. A report with reset 900 is below 940 and is
// dropped as outdated. One with 1090 is above 1060, so it starts a new window and its percentages
// replace the old ones, even when absent or lower. One with 1030 is the same window: 45 percent is
// merged, but 35 drops the whole report, label, credits and updated_at included, because usage can
// only grow within a window. A missing reset on either side also counts as the same window. A
// dropped report still returns success.
Result<void> upsert_account_usage_window(Database& db, AccountUsageWindow const& w) {
    // The merge of a report into an existing row. "fresh" is a new window: a
    // reset more than 60 s after the stored one. IFNULL keeps a comparison
    // with an absent value from deciding anything.
    static constexpr std::string_view kSql = R"sql(
INSERT INTO account_usage_windows (agent_id, scope_id, window_type, window_duration_mins, window_label,
    used_percent, remaining_percent, resets_at, credits_balance, credits_unlimited, plan_type, warning, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
ON CONFLICT(agent_id, scope_id, window_type, window_duration_mins) DO UPDATE SET
    used_percent = CASE WHEN IFNULL(excluded.resets_at > account_usage_windows.resets_at + 60, 0)
        THEN excluded.used_percent ELSE IFNULL(excluded.used_percent, account_usage_windows.used_percent) END,
    remaining_percent = CASE WHEN IFNULL(excluded.resets_at > account_usage_windows.resets_at + 60, 0)
        THEN excluded.remaining_percent
        ELSE IFNULL(excluded.remaining_percent, account_usage_windows.remaining_percent) END,
    warning = CASE WHEN IFNULL(excluded.resets_at > account_usage_windows.resets_at + 60, 0)
        THEN excluded.warning ELSE MAX(account_usage_windows.warning, excluded.warning) END,
    window_label = IFNULL(excluded.window_label, account_usage_windows.window_label),
    credits_balance = IFNULL(excluded.credits_balance, account_usage_windows.credits_balance),
    credits_unlimited = IFNULL(excluded.credits_unlimited, account_usage_windows.credits_unlimited),
    plan_type = IFNULL(excluded.plan_type, account_usage_windows.plan_type),
    resets_at = CASE WHEN excluded.resets_at IS NULL THEN account_usage_windows.resets_at
        WHEN account_usage_windows.resets_at IS NULL THEN excluded.resets_at
        ELSE MAX(account_usage_windows.resets_at, excluded.resets_at) END,
    updated_at = excluded.updated_at
WHERE NOT IFNULL(excluded.resets_at < account_usage_windows.resets_at - 60, 0)
  AND (IFNULL(excluded.resets_at > account_usage_windows.resets_at + 60, 0)
       OR NOT (IFNULL(excluded.used_percent < account_usage_windows.used_percent, 0)
               OR IFNULL(excluded.remaining_percent > account_usage_windows.remaining_percent, 0)))
)sql";
    std::string scope = stored_scope(w.scope_id);
    auto guard = TRY(db.lock());
    // Stands for an unknown length, and stays when the report names none and the stored rows do
    // not settle it.
    std::int64_t duration = -1;
    if (w.window_duration_mins) {
        duration = *w.window_duration_mins;
    } else {
        // A report without a length must not open a second row for a window already known. If 300
        // is the only known length stored, the report merges into that row; with both 300 and
        // 10080 stored the choice is ambiguous, and with none there is nothing to adopt, so -1 is
        // used. The lookup runs under the same lock as the upsert.
        auto lengths = stored_durations(guard.conn(), w.agent_id, scope, w.window_type);
        if (!lengths) return std::unexpected(db_error("Resolve account_usage_window duration", lengths.error()));
        if (lengths->size() == 1) duration = lengths->front();
    }
    return storage::worded_done(
        storage::exec_statement(guard.conn(), kSql, w.agent_id, scope, w.window_type, duration, w.window_label,
                                w.used_percent, w.remaining_percent, w.resets_at, w.credits_balance,
                                w.credits_unlimited, w.plan_type, w.warning, w.updated_at),
        "Upsert account_usage_window");
}

// In this order an absent scope comes before named ones and an unknown length before known ones,
// as they are stored as empty text and -1.
Result<std::vector<AccountUsageWindow>> list_account_usage_windows(Database& db) {
    auto guard = TRY(db.lock());
    auto stmt = guard.conn().prepare(
        "SELECT agent_id, scope_id, window_type, window_duration_mins, window_label, used_percent, "
        "remaining_percent, resets_at, credits_balance, credits_unlimited, plan_type, warning, updated_at "
        "FROM account_usage_windows ORDER BY agent_id, scope_id, window_duration_mins, window_type");
    if (!stmt) return std::unexpected(db_error("Prepare account_usage_windows", stmt.error()));
    std::vector<AccountUsageWindow> out;
    // The flag only chooses the error wording: a failure of the first step is reported as the
    // query failing, a later one as a row failing.
    for (bool first = true;; first = false) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error(first ? "Query account_usage_windows" : "Row", more.error()));
        if (!*more) break;
        auto row = account_window_row(*stmt);
        if (!row) return std::unexpected(db_error("Row", row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

// Makes the given list the agent's whole state, so an empty list clears it. No merge rules apply:
// percentages may fall and reset times may go back. The conflict clause handles entries that share
// a key once scope and length are normalised, such as two without a length; the last one in the
// list wins. The delete goes by the agent_id argument, the inserts by each window's own agent_id.
Result<void> replace_account_usage_windows(Database& db, std::string_view agent_id,
                                           std::vector<AccountUsageWindow> const& windows) {
    static constexpr std::string_view kInsert = R"sql(
INSERT INTO account_usage_windows (agent_id, scope_id, window_type, window_duration_mins, window_label,
    used_percent, remaining_percent, resets_at, credits_balance, credits_unlimited, plan_type, warning, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
ON CONFLICT(agent_id, scope_id, window_type, window_duration_mins) DO UPDATE SET
    window_label = excluded.window_label, used_percent = excluded.used_percent,
    remaining_percent = excluded.remaining_percent, resets_at = excluded.resets_at,
    credits_balance = excluded.credits_balance, credits_unlimited = excluded.credits_unlimited,
    plan_type = excluded.plan_type, warning = excluded.warning, updated_at = excluded.updated_at
)sql";
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    // The transaction rolls back when it is dropped uncommitted.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(db_error("Begin replace tx", tx.error()));
    TRY_VOID(storage::worded_done(
        storage::exec_statement(conn, "DELETE FROM account_usage_windows WHERE agent_id = ?1", agent_id),
        "Clear account_usage_windows"));
    // A failed insert returns before the commit, so the agent's earlier rows, deleted above, come
    // back with the rollback. Missing lengths go in as -1 without a lookup, unlike in the single
    // upsert.
    for (auto const& w : windows) {
        TRY_VOID(storage::worded_done(
            storage::exec_statement(conn, kInsert, w.agent_id, stored_scope(w.scope_id), w.window_type,
                                    w.window_duration_mins.value_or(-1), w.window_label, w.used_percent,
                                    w.remaining_percent, w.resets_at, w.credits_balance, w.credits_unlimited,
                                    w.plan_type, w.warning, w.updated_at),
            "Insert account_usage_window"));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit replace tx", committed.error()));
    return {};
}

}  // namespace ravel
