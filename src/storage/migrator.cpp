/*
 * Runs schema-change SQL over one borrowed connection and sorts failures into those that end the
 * opening and those that are dropped. Required batches and column additions report every SQLite
 * error under the caller's message, while best-effort batches pass theirs through one shared
 * filter. The probes read SQLite's own catalogue, so a step can be decided by the schema as it
 * stands. Transaction state lives in the connection and carries over from one call to the next.
 */
#include "storage/migrator.h"

#include <fmt/format.h>

namespace ravel::storage {

// The template is checked only at run time: fmt throws when it has more placeholders than
// arguments, so a two-placeholder message needs the overload with a name.
AppError step_error(std::string_view message, sqlite::Error const& error) {
    return AppError::database(fmt::format(fmt::runtime(message), error.message));
}

AppError step_error(std::string_view message, std::string_view name, sqlite::Error const& error) {
    return AppError::database(fmt::format(fmt::runtime(message), name, error.message));
}

Result<void> Migrator::required(std::string_view sql, std::string_view message) {
    auto r = conn_.execute_batch(sql);
    if (!r) {
        // SQLite ends the transaction itself on some errors, and a ROLLBACK outside one would
        // fail, hence the test. A transaction opened by an earlier call is undone here too.
        if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
        return std::unexpected(step_error(message, r.error()));
    }
    // After success an open transaction is kept, so a batch may begin one that a later call
    // commits.
    return {};
}

namespace {

// The first line of a batch's first statement, for a failure's message.
std::string statement_head(std::string_view sql) {
    constexpr std::size_t kMaxLength = 80;
    std::size_t const start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    sql.remove_prefix(start);
    std::string_view head = sql.substr(0, sql.find_first_of(";\n"));
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\r')) head.remove_suffix(1);
    // The limit counts bytes before the dots: a 100-byte head becomes 80 bytes plus "...".
    if (head.size() > kMaxLength) return std::string(head.substr(0, kMaxLength)) + "...";
    return std::string(head);
}

// A best-effort batch's outcome: nothing when it ran or when the file's
// schema or rows refused it; the opening's error for any other failure.
Result<void> best_effort_outcome(std::string_view sql, sqlite::Result<void> const& r) {
    if (r || r.error().code == SQLITE_ERROR || r.error().code == SQLITE_CONSTRAINT) return {};
    return std::unexpected(AppError::database(
        fmt::format("Failed to apply the schema change `{}`: {}", statement_head(sql), r.error().message)));
}

}  // namespace

Result<void> Migrator::best_effort(std::string_view sql) {
    auto r = conn_.execute_batch(sql);
    // A best-effort batch never leaves a transaction behind.
    if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
    return best_effort_outcome(sql, r);
}

// The batch must not hold its own BEGIN: SQLite refuses a nested one with SQLITE_ERROR, which
// would undo the batch and still be reported as success.
Result<void> Migrator::best_effort_atomic(std::string_view sql) {
    if (auto begun = conn_.execute_batch("BEGIN IMMEDIATE"); !begun) return best_effort_outcome(sql, begun);
    auto r = conn_.execute_batch(sql);
    // A COMMIT can fail as busy and leave the transaction open, so its result replaces r and goes
    // through the same rollback and filter.
    if (r) r = conn_.execute_batch("COMMIT");
    if (!r && conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
    return best_effort_outcome(sql, r);
}

Result<void> Migrator::best_effort_each(std::initializer_list<std::string_view> batches) {
    for (std::string_view sql : batches) TRY_VOID(best_effort(sql));
    return {};
}

sqlite::Result<std::int64_t> Migrator::column_count(std::string_view table, std::string_view column) {
    auto stmt = conn_.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_all(table, column); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? stmt->column_int64(0) : 0;
}

namespace {

// The stored CREATE text of one schema object of the given type.
sqlite::Result<std::string> stored_sql(sqlite::Connection& conn, std::string_view type, std::string_view name) {
    auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, type); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(2, name); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? stmt->column_text(0) : std::string();
}

}  // namespace

sqlite::Result<std::string> Migrator::table_sql(std::string_view table) { return stored_sql(conn_, "table", table); }

sqlite::Result<std::string> Migrator::index_sql(std::string_view index) { return stored_sql(conn_, "index", index); }

Result<void> Migrator::add_missing_columns(std::string_view table, std::span<ColumnAddition const> columns,
                                           std::string_view inspect_message, std::string_view add_message) {
    for (auto const& column : columns) {
        auto count = column_count(table, column.name);
        if (!count) return std::unexpected(step_error(inspect_message, column.name, count.error()));
        if (*count > 0) continue;
        // Identifiers cannot be bound as parameters, so table, name and definition enter the SQL
        // unquoted, exactly as given. Columns added before a failure are not undone here; a rerun
        // finds them through the probe and skips them.
        auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column.name, column.definition);
        if (auto r = conn_.execute_batch(sql); !r)
            return std::unexpected(step_error(add_message, column.name, r.error()));
    }
    return {};
}

}  // namespace ravel::storage
