// Database backup through SQLite's online backup API.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace ravel {

/// The backup path of a database file: its extension "db" replaced by
/// "db.backup" (ravelthorn.db → ravelthorn.db.backup).
std::filesystem::path database_backup_path(std::filesystem::path const& database_path);

/// Copies the database at source (with what its write-ahead log holds) into
/// target through SQLite's online backup; target is written beside itself
/// first and renamed into place, so an older backup is replaced only by a
/// complete one. Nothing is done when source does not exist.
Result<void> backup_database(std::filesystem::path const& source, std::filesystem::path const& target);

}  // namespace ravel
