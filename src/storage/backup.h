// Database backup at start-up: the database copied beside its backup, the
// copy checked, and only a sound copy renamed over the backup.
//
// A sound copy passes SQLite's quick check (PRAGMA quick_check, every page)
// and holds the application's "sessions" table. Without a backup, a missing
// or empty file is a first start and a damaged one is only warned of (no
// backup is made of it); with one, start-up ends with its FATAL line and both
// files stay as they were. The copy is made beside the backup under an
// application temporary name (core/temporary_files.h), 0600 on every way it
// is made, so a crash during the copy leaves the old backup and a temporary
// that the start-up sweep of the data folder removes once its maker is gone.
// An unopenable database (StartupBackup::unopenable) ends the start with
// "FATAL: Cannot initialize database at …: …" before the database or its
// backup is touched. The check is the start's one cost that grows with the
// database: about 100 ms for a 130 MB file of 3,000 sessions with 90,000
// messages, 35-40 ms for 107 MB of blobs (docs/PERFORMANCE.md). It reads
// through SQLite's page cache, not a memory map, so a read error is an error,
// not a signal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace ravel {

/// The backup path of a database file: its extension "db" replaced by
/// "db.backup" (ravelthorn.db → ravelthorn.db.backup).
std::filesystem::path database_backup_path(std::filesystem::path const& database_path);

/// The part of a backup that runs on its own thread: for a write-ahead-log
/// database the copy itself and the copy's check, then the copy's fsync, its
/// rename over the old backup and the folder's fsync. Destroying it waits for that
/// part to end; destroy it after the process's last connection to the
/// database is closed (it holds a descriptor of the database file, whose
/// close drops the process's POSIX locks on that file).
class PendingBackup {
public:
    PendingBackup();
    PendingBackup(PendingBackup&&) noexcept;
    PendingBackup& operator=(PendingBackup&&) noexcept;
    PendingBackup(PendingBackup const&) = delete;
    PendingBackup& operator=(PendingBackup const&) = delete;
    ~PendingBackup();

    /// Waits for the rest of the backup; its outcome (success when nothing
    /// was pending).
    Result<void> wait();

private:
    friend struct BackupFinish;
    struct State;
    std::unique_ptr<State> state_;
};

/// What the start-up backup made of the database.
struct StartupBackup {
    /// The sound copy's way over the old backup, under way.
    PendingBackup pending;
    /// Set when the database is not to be opened: it is missing, empty or
    /// damaged while a backup is there to go back to. Both files are then as
    /// they were; the text says what is wrong with the database ("the file is
    /// empty").
    std::optional<std::string> refusal;
    /// Set when the database cannot be opened as its files stand
    /// (storage::hold_database_file refused them: another user's file that
    /// holds what it needs, a file with a second name under which another
    /// process has it open). Nothing was changed; the text names the file
    /// and who holds it.
    std::optional<std::string> unopenable;
};

/// Backs up the database at source, as it is now, into target, which is
/// replaced only by a sound copy: one that passes SQLite's quick check of
/// every page and holds the application's tables. The copy is made beside
/// target under a read transaction of the database. A write-ahead-log
/// database with an empty log is checked itself before this returns, then
/// copied in the kernel (a reflink where the file system has one) on the
/// returned backup's thread while the application opens and writes the
/// database (its writes stay in the log while the reader holds the file),
/// and the copy is checked there. Otherwise the copy is made before this
/// returns, and is what is checked: a rollback-journal database's bytes
/// copied in the kernel, or, when the journal or log holds anything,
/// SQLite's online backup, which takes what the log holds too. A damaged
/// database is refused while a backup is there to go back to, else the
/// failure is returned; no copy is kept either way. A sound copy is synced
/// and renamed over target on the backup's thread; on_failure hears of a
/// failure there, which keeps the old backup. The copy is a plain
/// rollback-journal database either way. A missing or empty database is
/// refused while a backup is there, else (a first start) left to the
/// opening. The database is read through its folder held, and the copy made,
/// checked and put in place through target's (storage/held_folder.h), so
/// what SQLite makes beside either is the application's own. A database
/// whose journal cannot be rolled back by the read, or whose log or journal
/// was set aside while it was read (a link at its name), is never copied
/// over the backup: that is an error, the old backup kept.
Result<StartupBackup> start_database_backup(std::filesystem::path const& source, std::filesystem::path const& target,
                                            std::function<void(AppError const&)> on_failure = {});

/// start_database_backup, waited for; a refusal is an error with its text.
Result<void> backup_database(std::filesystem::path const& source, std::filesystem::path const& target);

}  // namespace ravel
