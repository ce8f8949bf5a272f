// A new database file's schema in one piece: the statements that recreate an
// up-to-date schema, read from a database, and the opening that gives them to
// a new file before the opening sequence runs, so that the sequence finds
// nothing left to create.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// The CREATE statement of every table, index, trigger and view of conn's main
/// database (SQLite's own objects left out), in the order they were created,
/// each followed by ";\n".
sqlite::Result<std::string> schema_statements(sqlite::Connection& conn);

/// Database::open, where a new (empty) file first receives new_schema (as
/// schema_statements gives it) inside the transaction that creates the file's
/// schema. Statements that do not apply are rolled back and the opening
/// sequence creates everything itself; the sequence runs in full either way.
Result<std::shared_ptr<Database>> open_with_new_schema(std::string const& path, std::string_view new_schema,
                                                       std::span<StoreMigration const> store_migrations = {});

}  // namespace ravel::storage
