// Helpers shared by the Team stores: unsigned values at the SQLite boundary,
// refusals as database errors, single-row reads and deferred transactions.
// Internal to the storage module. Each Team store method holds the connection
// for its whole body, writes several rows in one deferred transaction rolled
// back on every refusal, and reads no clock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "storage/statements.h"

namespace ravel::storage::team_sql {

/// The largest value an SQLite INTEGER holds.
inline constexpr std::uint64_t kSqliteMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

/// SQLite's text for an unsigned value that does not fit an INTEGER, as a
/// statement that cannot bind it reports it.
inline constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

inline bool fits(std::uint64_t value) { return value <= kSqliteMax; }
inline bool fits(std::optional<std::uint64_t> value) { return !value || *value <= kSqliteMax; }

/// A checked unsigned value as the INTEGER it is stored as.
inline std::int64_t sql(std::uint64_t value) { return static_cast<std::int64_t>(value); }
inline std::optional<std::int64_t> sql(std::optional<std::uint64_t> value) {
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

/// A refusal or a step failure without SQLite's text.
inline AppError refusal(std::string text) { return AppError::database(std::move(text)); }

/// The failure of a step whose unsigned argument cannot be bound:
/// "{operation}: out of range integral type conversion attempted".
inline AppError unbindable(std::string_view operation) {
    return AppError::database(std::string(operation) + ": " + std::string(kOutOfRange));
}

/// Begins the connection's default (deferred) transaction; "{operation}: {}".
inline Result<sqlite::Transaction> begin(sqlite::Connection& conn, std::string_view operation) {
    return worded(sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::Deferred), operation);
}

/// Commits; "{operation}: {}". A failed COMMIT leaves the transaction to the
/// destructor, which rolls back while SQLite still reports it open.
inline Result<void> commit(sqlite::Transaction& tx, std::string_view operation) {
    return worded(tx.commit(), operation);
}

/// Prepares sql, binds args and maps the first row with map; no row is
/// no_rows_error().
template <class T, class Map, class... A>
sqlite::Result<T> query_one(sqlite::Connection& conn, std::string_view sql_text, Map&& map, A const&... args) {
    auto row = TRY(query_optional<T>(conn, sql_text, std::forward<Map>(map), args...));
    if (!row) return std::unexpected(no_rows_error());
    return std::move(*row);
}

/// A single integer (an EXISTS or a COUNT) read as one row.
template <class... A>
sqlite::Result<std::int64_t> query_int(sqlite::Connection& conn, std::string_view sql_text, A const&... args) {
    return query_one<std::int64_t>(
        conn, sql_text,
        [](sqlite::Statement const& s) -> sqlite::Result<std::int64_t> {
            if (s.column_type(0) != SQLITE_INTEGER)
                return std::unexpected(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH, "Invalid column type"});
            return s.column_int64(0);
        },
        args...);
}

/// Whether a statement yields a row ("SELECT 1 ... LIMIT 1").
template <class... A>
sqlite::Result<bool> has_row(sqlite::Connection& conn, std::string_view sql_text, A const&... args) {
    auto stmt = TRY(conn.prepare(sql_text));
    TRY_VOID(stmt.bind_all(args...));
    return stmt.step();
}

/// Every row of a listing whose three failures carry their own words
/// (preparing; binding; stepping or mapping a row). No partial list.
template <class T, class Map, class... A>
Result<std::vector<T>> list(sqlite::Connection& conn, std::string_view sql_text, Map&& map,
                            std::string_view prepare_failed, std::string_view query_failed, std::string_view row_failed,
                            A const&... args) {
    auto stmt = conn.prepare(sql_text);
    if (!stmt) return std::unexpected(db_error(prepare_failed, stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(db_error(query_failed, bound.error()));
    std::vector<T> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(db_error(row_failed, more.error()));
        if (!*more) break;
        auto row = map(std::as_const(*stmt));
        if (!row) return std::unexpected(db_error(row_failed, row.error()));
        out.push_back(std::move(*row));
    }
    return out;
}

}  // namespace ravel::storage::team_sql
