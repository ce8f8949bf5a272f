// Migrator: the statement kinds of the database opening (required and
// best-effort batches, column and definition probes, probe loops) over the
// bare connection; the opening sequence and the stores' own migrations
// (StoreMigration, storage/database.h) are written with it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// A storage failure whose message has one "{}" for SQLite's text.
AppError step_error(std::string_view message, sqlite::Error const& error);
/// The same with two placeholders: a name (a column or table) first, then SQLite's text.
AppError step_error(std::string_view message, std::string_view name, sqlite::Error const& error);

/// One column that a probe loop adds when it is missing.
struct ColumnAddition {
    std::string_view name;
    std::string_view definition;  ///< the text after "ADD COLUMN name "
};

/// Runs the opening's statements on the connection it was given.
class Migrator {
public:
    explicit Migrator(sqlite::Connection& conn) : conn_(conn) {}

    sqlite::Connection& conn() { return conn_; }

    /// A required batch: stops at the first failing statement and fails with
    /// message (one "{}" for SQLite's text). A transaction the batch left open
    /// is rolled back.
    Result<void> required(std::string_view sql, std::string_view message);
    /// A best-effort batch: a statement the file's schema or rows refuse
    /// (SQLite's SQL error or a constraint: a column that is there already,
    /// an index whose column a later step adds) is discarded and the batch
    /// stops there. Any other failure (the database busy or locked past the
    /// busy timeout, an I/O error, a full disk, a read-only or damaged file)
    /// fails the opening, as a required step does.
    [[nodiscard]] Result<void> best_effort(std::string_view sql);
    /// A best-effort batch run as one IMMEDIATE transaction: a failure rolls
    /// every statement of the batch back, and is discarded or returned as
    /// best_effort's is.
    [[nodiscard]] Result<void> best_effort_atomic(std::string_view sql);
    /// best_effort for each batch in turn; the first failure it returns ends
    /// the run.
    [[nodiscard]] Result<void> best_effort_each(std::initializer_list<std::string_view> batches);

    /// Column probe: the number of columns named column in table.
    sqlite::Result<std::int64_t> column_count(std::string_view table, std::string_view column);
    /// Definition probe: the stored CREATE TABLE text of table ("" when the
    /// table does not exist).
    sqlite::Result<std::string> table_sql(std::string_view table);
    /// The same for an index ("" when the index does not exist).
    sqlite::Result<std::string> index_sql(std::string_view index);

    /// Probe loop: adds each missing column in list order; a failing probe
    /// fails with inspect_message, a failing addition with add_message (both
    /// with the column name first).
    Result<void> add_missing_columns(std::string_view table, std::span<ColumnAddition const> columns,
                                     std::string_view inspect_message, std::string_view add_message);

private:
    sqlite::Connection& conn_;
};

}  // namespace ravel::storage
