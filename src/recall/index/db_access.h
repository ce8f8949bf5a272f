// How recall code reaches the shared connection: the lock as a recall
// result, and SQLite failures as the database case of RecallError. For the
// .cpp files of recall that run their own statements.
#pragma once

#include "recall/vault/recall_error.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel::recall {

/// Locks the shared connection; a poisoned lock is a database error.
RecallResult<Database::Guard> lock_database(Database& db);

/// The database case carrying SQLite's own text.
inline RecallError db_failure(sqlite::Error const& error) { return RecallError::db(error.message); }

/// Turns a SQLite result into a recall result.
template <class T>
RecallResult<T> recall_db(sqlite::Result<T> result) {
    if (!result) return std::unexpected(db_failure(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace ravel::recall
