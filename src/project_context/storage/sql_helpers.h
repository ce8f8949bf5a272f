// Statement helpers of the project store: running one statement with bound
// values, the reads' degraded log line, and the writers' transaction frame.
// Internal to the store.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>


#include "project_context/storage/database.h"
#include "storage/sqlite.h"

namespace ravel::project_context::storage {

/// Prepares sql afresh, binds args from ?1 and runs it; the changed rows.
template <class... A>
sqlite::Result<int> run_sql(sqlite::Connection& conn, std::string_view sql, A const&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto bound = stmt->bind_all(args...);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return stmt->run();
}

/// The first error among a row's column reads, in the order given; nothing
/// when every read succeeded.
template <class... R>
std::optional<sqlite::Error> first_read_error(R const&... reads) {
    std::optional<sqlite::Error> error;
    ((error || reads.has_value() ? void() : void(error = reads.error())), ...);
    return error;
}

/// Logs a read that fell back to its empty result.
void log_read_degraded(sqlite::Error const& error);

/// Runs body(conn) inside one transaction begun with begin_sql; commits, or
/// rolls back on any failure (also a failed commit) and returns the error.
template <class Body>
auto in_transaction(sqlite::Connection& conn, char const* begin_sql, Body&& body) -> decltype(body(conn)) {
    if (auto begun = conn.execute_batch(begin_sql); !begun) return std::unexpected(sqlite_error(begun.error()));
    auto result = body(conn);
    if (!result) {
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
        return result;
    }
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
        return std::unexpected(sqlite_error(committed.error()));
    }
    return result;
}

/// Raises the index generation by one, held at the signed 64-bit maximum; a
/// missing counter starts at 1.
inline constexpr char const* kGenerationIncrement =
    "INSERT INTO pc_meta (key, value) VALUES ('index_generation', '1') "
    "ON CONFLICT(key) DO UPDATE SET value = CASE "
    "WHEN CAST(value AS INTEGER) >= 9223372036854775807 THEN '9223372036854775807' "
    "ELSE CAST(CAST(value AS INTEGER) + 1 AS TEXT) END";

inline constexpr char const* kBeginDeferred = "BEGIN DEFERRED";
inline constexpr char const* kBeginImmediate = "BEGIN IMMEDIATE";

/// A list limit clamped to 1..500.
inline std::int64_t clamp_limit(std::uint64_t limit) {
    if (limit == 0) return 1;
    return limit > 500 ? 500 : static_cast<std::int64_t>(limit);
}

/// An unsigned value as a stored signed 64-bit integer, held at the maximum.
inline std::int64_t to_i64(std::uint64_t value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

/// The workspace key text of a scope: "" for a project-wide one (a literal,
/// never a null view, which would bind as NULL).
inline std::string_view workspace_text(Scope const& scope) {
    return scope.workspace_key ? std::string_view(*scope.workspace_key) : std::string_view("");
}

}  // namespace ravel::project_context::storage
