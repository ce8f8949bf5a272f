// A new database file in one piece: the statements that recreate an
// up-to-date schema, read from a database; the opening that gives them to a
// new file before the opening sequence runs, so that the sequence finds
// nothing left to create; and the placing of a whole up-to-date file (an
// image written at build time, storage/schema_text) where no file is yet.
//
// schema_statements leaves out the tables a virtual table keeps its data in,
// since the virtual table makes them. An image is placed 0600 through an
// unnamed file (O_TMPFILE) and linkat, so a crash at any moment leaves no file
// or the whole image, never a temporary file; where it cannot be placed (a
// file system without unnamed files or links) SQLite creates the file as
// before. An out-of-date image is brought up to date like any older file.
// Tests hold the build's statements and image against a file the sequence
// made (schema, rows, settings, and a schema cookie the sequence leaves
// unchanged).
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

/// What a new main database file is made of.
struct NewDatabaseFile {
    std::string_view statements;        ///< as open_with_new_schema takes them
    std::string (*image)() = nullptr;   ///< the bytes of an up-to-date file, made when needed
};

/// Puts image at path when nothing is there: written into an unnamed file in
/// path's folder and synced, then linked under path (which fails rather than
/// replace a file that appeared meanwhile), then the folder synced. A crash
/// at any moment leaves no file at path or the whole image. True when placed,
/// false when path was taken; an error when the folder could not hold it.
Result<bool> place_database_image(std::string const& path, std::string_view image);

/// The application's opening of its database: where path names nothing yet,
/// the image is placed there first (when that fails, SQLite creates the file
/// as before); then open_with_new_schema with the statements. The opening
/// sequence runs in full on whatever is there, so the schema is the
/// sequence's own even should the image be out of date.
Result<std::shared_ptr<Database>> open_main_database(std::string const& path, NewDatabaseFile const& new_file,
                                                     std::span<StoreMigration const> store_migrations = {});

}  // namespace ravel::storage
