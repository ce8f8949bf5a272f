#include "storage/backup.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/random.h"
#include "storage/sqlite.h"

namespace ravel {

namespace fs = std::filesystem;

fs::path database_backup_path(fs::path const& database_path) {
    fs::path p = database_path;
    if (p.extension() == ".db") return p.replace_extension(".db.backup");
    p += ".backup";
    return p;
}

Result<void> backup_database(fs::path const& source, fs::path const& target) {
    std::error_code ec;
    if (!fs::exists(source, ec)) return {};
    // Read-only, without creating: a backup never changes the live file.
    auto from = sqlite::Connection::open(source.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!from) return std::unexpected(AppError::database(from.error().message));
    fs::path staging = target;
    staging += "." + random_alnum(6) + ".tmp";
    auto to = sqlite::Connection::open(staging.string(),
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!to) return std::unexpected(AppError::database(to.error().message));
    auto fail = [&](std::string message) -> Result<void> {
        to = sqlite::Result<sqlite::Connection>(sqlite::Connection());
        fs::remove(staging, ec);
        return std::unexpected(AppError::database(std::move(message)));
    };
    sqlite3_backup* b = sqlite3_backup_init(to->raw(), "main", from->raw(), "main");
    if (!b) return fail(sqlite3_errmsg(to->raw()));
    int rc;
    do {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
    // The copy is a plain rollback-journal file; make it durable, then swap.
    (void)to->execute_batch("PRAGMA journal_mode=DELETE;");
    to = sqlite::Result<sqlite::Connection>(sqlite::Connection());
    fs::rename(staging, target, ec);
    if (ec) {
        fs::remove(staging, ec);
        return std::unexpected(AppError::io(ec));
    }
    return {};
}

}  // namespace ravel
