// Small statement runners shared by the stores: run one statement, read an
// optional row, read a whole listing with the listing messages. Internal to
// the storage module. A listing fails whole: a row that cannot be read fails
// it, never leaves it short. The run-mode stores prepare each statement per
// call; a statement of fixed text run on a hot path is kept prepared per
// connection instead (sqlite::Connection::prepare_cached).
#pragma once

#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// Prepares sql, binds args from ?1 and runs it to completion; returns the
/// number of changed rows.
template <class... A>
sqlite::Result<int> exec_statement(sqlite::Connection& conn, std::string_view sql, A const&... args) {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(args...));
    return stmt.run();
}

/// Prepares sql, binds args and maps the first row, if any, with map
/// (Statement const& → sqlite::Result<T>).
template <class T, class Map, class... A>
sqlite::Result<std::optional<T>> query_optional(sqlite::Connection& conn, std::string_view sql, Map&& map,
                                                A const&... args) {
    auto stmt = TRY(conn.prepare(sql));
    TRY_VOID(stmt.bind_all(args...));
    if (!TRY(stmt.step())) return std::optional<T>();
    return std::optional<T>(TRY(map(stmt)));
}

/// Every row of a listing, mapped in order. Failures: preparing "Prepare
/// failed: {}", binding "Query failed: {}", stepping or mapping a row "Row
/// error: {}"; no partial list is returned.
template <class T, class Map, class... A>
Result<std::vector<T>> list_rows(sqlite::Connection& conn, std::string_view sql, Map&& map, A const&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db_error("Prepare failed", stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_error("Query failed", bound.error()));
    std::vector<T> out;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error("Row error", has_row.error()));
        if (!*has_row) break;
        auto row = map(std::as_const(*stmt));
        if (!row) return std::unexpected(db_error("Row error", row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

/// The three failure words of a listing: preparing, binding, reading a row.
struct ListingWords {
    std::string_view prepare;
    std::string_view query;
    std::string_view row;
};

/// list_rows with the listing's own failure words; the first step (which
/// runs the statement) fails with the row words like every later one.
template <class T, class Map, class... A>
Result<std::vector<T>> list_rows_worded(sqlite::Connection& conn, ListingWords words, std::string_view sql, Map&& map,
                                        A const&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db_error(words.prepare, stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_error(words.query, bound.error()));
    std::vector<T> out;
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error(words.row, has_row.error()));
        if (!*has_row) break;
        auto row = map(std::as_const(*stmt));
        if (!row) return std::unexpected(db_error(words.row, row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

/// list_rows_worded for long listings of wide rows: count_sql (one integer,
/// the same arguments) sizes the list first, and fill (Statement const&, T&)
/// → sqlite::Result<void> writes each row straight into its place, so no row
/// is moved. The count only sizes the list; the rows are what the listing
/// returns.
template <class T, class Fill, class... A>
Result<std::vector<T>> fill_rows_worded(sqlite::Connection& conn, ListingWords words, std::string_view count_sql,
                                        std::string_view sql, Fill&& fill, A const&... args) {
    std::vector<T> out;
    {
        auto count = conn.prepare(count_sql);
        if (!count) return std::unexpected(db_error(words.prepare, count.error()));
        if (auto bound = count->bind_all(args...); !bound) return std::unexpected(db_error(words.query, bound.error()));
        auto has_row = count->step();
        if (!has_row) return std::unexpected(db_error(words.row, has_row.error()));
        if (*has_row && count->column_int64(0) > 0) out.reserve(static_cast<std::size_t>(count->column_int64(0)));
    }
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db_error(words.prepare, stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_error(words.query, bound.error()));
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return std::unexpected(db_error(words.row, has_row.error()));
        if (!*has_row) break;
        auto filled = fill(std::as_const(*stmt), out.emplace_back());
        if (!filled) return std::unexpected(db_error(words.row, filled.error()));
    }
    return out;
}

/// Wraps a storage failure of an operation: "{operation}: {SQLite's text}".
template <class T>
Result<T> worded(sqlite::Result<T> result, std::string_view operation) {
    if (!result) return std::unexpected(db_error(operation, result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

/// worded() for a statement whose value (a count of rows) is not looked at.
template <class T>
Result<void> worded_done(sqlite::Result<T> result, std::string_view operation) {
    if (!result) return std::unexpected(db_error(operation, result.error()));
    return {};
}

/// The error of a query that had to return one row but returned none.
inline sqlite::Error no_rows_error() { return sqlite::Error{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"}; }

}  // namespace ravel::storage
