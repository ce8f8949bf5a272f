// Database backup at start-up: an in-kernel copy of the database file when
// its journal and write-ahead log are empty, else SQLite's online backup.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/result.h"

namespace ravel {

/// The backup path of a database file: its extension "db" replaced by
/// "db.backup" (ravelthorn.db → ravelthorn.db.backup).
std::filesystem::path database_backup_path(std::filesystem::path const& database_path);

/// The part of a backup that runs on its own thread: for a write-ahead-log
/// database the copy itself, then the copy's fsync, its rename over the old
/// backup and the directory's fsync. Destroying it waits for that part to
/// end; destroy it after the process's last connection to the database is
/// closed (it holds a descriptor of the database file, whose close drops the
/// process's POSIX locks on that file).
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
    friend Result<PendingBackup> start_database_backup(std::filesystem::path const&, std::filesystem::path const&,
                                                       std::function<void(AppError const&)>);
    struct State;
    std::unique_ptr<State> state_;
};

/// Copies the database at source, as it is now, into target. target is
/// written beside itself first and renamed into place once it is on disk, so
/// an older backup is replaced only by a complete one. With nothing in the
/// journal or write-ahead log the file is copied in the kernel (a reflink
/// where the file system has one) under a read transaction: a
/// rollback-journal database before this returns, a write-ahead-log one on
/// the returned PendingBackup's thread while the application opens and
/// writes the database (its writes stay in the log while the reader holds
/// the file); the fsync and the rename follow on that thread, which reports
/// a failure to on_failure. Otherwise SQLite's online backup copies what the
/// log holds too, complete on return. Nothing is done when source does not
/// exist. The copy is a plain rollback-journal database either way.
Result<PendingBackup> start_database_backup(std::filesystem::path const& source, std::filesystem::path const& target,
                                            std::function<void(AppError const&)> on_failure = {});

/// start_database_backup, waited for.
Result<void> backup_database(std::filesystem::path const& source, std::filesystem::path const& target);

}  // namespace ravel
