// Database: the one SQLite connection of the application, behind one lock,
// shared by every subsystem.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ravel {

namespace storage {
class Migrator;
}

/// The tag of what the main database's folder (and its backup's) logs of the
/// files SQLite makes there.
inline constexpr std::string_view kDatabaseLogTag = "[database]";

/// One migration step of a store kept beside its subsystem's code, run on the
/// opening's connection after storage's own sequence. It is idempotent, as
/// every step of the opening is.
using StoreMigration = Result<void> (*)(storage::Migrator&);

/// The storage handle: one connection inside one mutex, nothing else. A
/// method locks it for its whole run. A body that fails by exception while
/// holding the lock poisons it: later lock() calls fail with
/// "Lock poisoned: ..." instead of touching a connection left half-way.
class Database {
public:
    explicit Database(sqlite::Connection connection) : connection_(std::move(connection)) {}

    /// Opens (or creates) the database file at path (UTF-8 text) and brings
    /// its whole schema up to date: the fixed, idempotent opening sequence of
    /// database_open.cpp, then the stores' migrations in the order given.
    /// A plain file name is opened through its folder held
    /// (storage/held_folder.h). The file is created only where path names
    /// nothing: a file that is there, or a link, is opened without SQLite's
    /// create flag, so a link whose target is missing (the folder of a disk
    /// that is not mounted) fails ("Failed to open database: it is a link to
    /// …, which is missing") rather than getting a new, empty database; a link
    /// to a database that is there is followed. A new file gets its whole
    /// schema, the stores' steps included, in one enclosing transaction
    /// (sqlite::Connection::begin_enclosing), the steps' own transactions
    /// becoming savepoints inside it. Every failure is a DatabaseError naming
    /// the step.
    static Result<std::shared_ptr<Database>> open(std::string const& path,
                                                  std::span<StoreMigration const> store_migrations = {});
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;

    /// Exclusive access to the connection for one method.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        ~Guard();
        sqlite::Connection& conn() { return db_->connection_; }
        sqlite::Connection* operator->() { return &db_->connection_; }

    private:
        friend class Database;
        Guard(Database& db, std::unique_lock<std::mutex> lock)
            : db_(&db), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Database* db_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    /// Locks the connection; a poisoned lock is an error:
    /// DatabaseError "Lock poisoned: poisoned lock: another task failed inside".
    Result<Guard> lock();

    /// The poison text alone ("poisoned lock: another task failed inside"),
    /// for stores that report the poisoned lock in words of their own.
    static std::string poison_text();

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    sqlite::Connection connection_;
};

/// A storage failure of an operation: "{operation}: {SQLite's text}" as a
/// DatabaseError, e.g. db_error("Get cli_session_id failed", e).
AppError db_error(std::string_view operation, sqlite::Error const& error);

}  // namespace ravel
