#include "storage/backup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "storage/sqlite.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

// Offset and values of the file format bytes of a database header (write and
// read version: 1 rollback journal, 2 write-ahead log).
constexpr off_t kFormatBytesOffset = 18;

fs::path staging_path(fs::path const& target) {
    fs::path staging = target;
    staging += "." + random_alnum(6) + ".tmp";
    return staging;
}

// The size of a file; 0 when it does not exist.
off_t file_size_or_zero(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// SQLite's online backup: a page-by-page copy that includes what the
// write-ahead log holds, turned into a rollback-journal file and renamed into
// place. Complete (and durable) on return.
Result<void> online_backup(fs::path const& source, fs::path const& target) {
    std::error_code ec;
    // Read-only, without creating: a backup never changes the live file.
    auto from = sqlite::Connection::open(source.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!from) return std::unexpected(AppError::database(from.error().message));
    fs::path const staging = staging_path(target);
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

// Copies size bytes of in into out: a reflink where the file system shares
// blocks, else copy_file_range, else reads and writes.
Result<void> copy_file_contents(int in, int out, off_t size) {
    if (::ioctl(out, FICLONE, in) == 0) return {};
    off_t in_offset = 0;
    off_t out_offset = 0;
    while (in_offset < size) {
        ssize_t const n = ::copy_file_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(size - in_offset), 0);
        if (n > 0) continue;
        if (n == 0) return std::unexpected(AppError::io_errno(EIO));
        if (errno == EINTR) continue;
        if (in_offset == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        return std::unexpected(AppError::io_errno(errno));
    }
    char buf[1 << 16];
    while (in_offset < size) {
        ssize_t const n = ::pread(in, buf, sizeof buf, in_offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(AppError::io_errno(n < 0 ? errno : EIO));
        for (ssize_t done = 0; done < n;) {
            ssize_t const w = ::pwrite(out, buf + done, static_cast<std::size_t>(n - done), out_offset);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::unexpected(AppError::io_errno(w < 0 ? errno : EIO));
            done += w;
            out_offset += w;
        }
        in_offset += n;
    }
    return {};
}

// The copy of the database file into staging, made under a read transaction
// so that no writer changes the file meanwhile; nothing (and no staging file)
// when the database's journal or write-ahead log holds anything, which only
// the online backup copies.
Result<std::optional<UniqueFd>> copy_quiet_database(fs::path const& source, fs::path const& staging) {
    // The copy's own descriptor of the database file is closed only after
    // SQLite's connection: closing any descriptor of a file drops the
    // process's POSIX locks on it, SQLite's read lock among them.
    auto in = open_cloexec(source, O_RDONLY);
    if (!in) return std::unexpected(in.error());
    auto conn = sqlite::Connection::open(source.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::unexpected(AppError::database(conn.error().message));
    conn->set_busy_timeout(5000);
    auto txn = sqlite::Transaction::begin(*conn);
    if (!txn) return std::unexpected(AppError::database(txn.error().message));
    if (auto read = conn->execute_batch("SELECT count(*) FROM sqlite_schema;"); !read)
        return std::unexpected(AppError::database(read.error().message));
    fs::path wal = source;
    wal += "-wal";
    fs::path journal = source;
    journal += "-journal";
    if (file_size_or_zero(wal) > 0 || file_size_or_zero(journal) > 0) return std::optional<UniqueFd>();

    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
    auto out = open_cloexec(staging, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (!out) return std::unexpected(out.error());
    auto copied = copy_file_contents(in->get(), out->get(), st.st_size);
    if (copied) {
        // A database in write-ahead-log mode becomes a rollback-journal file,
        // as SQLite's own switch of an empty log does.
        unsigned char format[2] = {0, 0};
        if (::pread(out->get(), format, 2, kFormatBytesOffset) == 2 && format[0] == 2 && format[1] == 2) {
            unsigned char const rollback[2] = {1, 1};
            if (::pwrite(out->get(), rollback, 2, kFormatBytesOffset) != 2)
                copied = std::unexpected(AppError::io_errno(errno));
        }
    }
    if (!copied) {
        std::error_code ec;
        fs::remove(staging, ec);
        return std::unexpected(copied.error());
    }
    return std::optional<UniqueFd>(std::move(*out));
}

// Makes the copy durable and renames it over the old backup.
Result<void> finish_copy(UniqueFd copy, fs::path const& staging, fs::path const& target) {
    std::error_code ec;
    if (::fsync(copy.get()) != 0) {
        AppError error = AppError::io_errno(errno);
        fs::remove(staging, ec);
        return std::unexpected(std::move(error));
    }
    copy = UniqueFd();
    fs::rename(staging, target, ec);
    if (ec) {
        fs::remove(staging, ec);
        return std::unexpected(AppError::io(ec));
    }
    return fsync_directory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

}  // namespace

struct PendingBackup::State {
    std::thread thread;
    std::optional<Result<void>> outcome;
};

PendingBackup::PendingBackup() = default;
PendingBackup::PendingBackup(PendingBackup&&) noexcept = default;

PendingBackup& PendingBackup::operator=(PendingBackup&& other) noexcept {
    if (this != &other) {
        (void)wait();
        state_ = std::move(other.state_);
    }
    return *this;
}

PendingBackup::~PendingBackup() { (void)wait(); }

Result<void> PendingBackup::wait() {
    if (!state_) return {};
    if (state_->thread.joinable()) state_->thread.join();
    return state_->outcome.value_or(Result<void>());
}

fs::path database_backup_path(fs::path const& database_path) {
    fs::path p = database_path;
    if (p.extension() == ".db") return p.replace_extension(".db.backup");
    p += ".backup";
    return p;
}

Result<PendingBackup> start_database_backup(fs::path const& source, fs::path const& target,
                                            std::function<void(AppError const&)> on_failure) {
    std::error_code ec;
    if (!fs::exists(source, ec)) return PendingBackup();
    fs::path const staging = staging_path(target);
    auto copy = copy_quiet_database(source, staging);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) {
        if (auto done = online_backup(source, target); !done) return std::unexpected(done.error());
        return PendingBackup();
    }
    PendingBackup pending;
    pending.state_ = std::make_unique<PendingBackup::State>();
    PendingBackup::State* state = pending.state_.get();
    state->thread = std::thread([state, copy = std::move(**copy), staging, target,
                                 on_failure = std::move(on_failure)]() mutable {
        Result<void> done = finish_copy(std::move(copy), staging, target);
        if (!done && on_failure) on_failure(done.error());
        state->outcome = std::move(done);
    });
    return pending;
}

Result<void> backup_database(fs::path const& source, fs::path const& target) {
    auto pending = start_database_backup(source, target);
    if (!pending) return std::unexpected(pending.error());
    return pending->wait();
}

}  // namespace ravel
