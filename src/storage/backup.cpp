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

// A copy under way: the database's own descriptor and the copy's, with the
// read transaction that keeps the database file as it was when it began.
struct QuietCopy {
    UniqueFd source;
    UniqueFd copy;
    off_t size = 0;
    // Set when the database is in write-ahead-log mode: writers then leave the
    // file alone (no checkpoint writes it back while this reader sits at the
    // start of an empty log), so the copy may go on beside them.
    std::optional<sqlite::Connection> reader;
};

// Copies the bytes and turns a write-ahead-log database into a
// rollback-journal file, as SQLite's own switch of an empty log does.
Result<void> copy_database_bytes(int source, QuietCopy const& job) {
    TRY_VOID(copy_file_contents(source, job.copy.get(), job.size));
    unsigned char format[2] = {0, 0};
    if (::pread(job.copy.get(), format, 2, kFormatBytesOffset) == 2 && format[0] == 2 && format[1] == 2) {
        unsigned char const rollback[2] = {1, 1};
        if (::pwrite(job.copy.get(), rollback, 2, kFormatBytesOffset) != 2)
            return std::unexpected(AppError::io_errno(errno));
    }
    return {};
}

// Starts the copy of the database file into staging under a read
// transaction; nothing (and no staging file) when the database's journal or
// write-ahead log holds anything, which only the online backup copies. A
// rollback-journal database is copied here (its readers' lock keeps writers
// out); a write-ahead-log one is left to the caller, its reader open.
Result<std::optional<QuietCopy>> start_quiet_copy(fs::path const& source, fs::path const& staging) {
    QuietCopy job;
    // The copy's own descriptor of the database file outlives SQLite's
    // connection: closing any descriptor of a file drops the process's POSIX
    // locks on it, SQLite's among them.
    auto in = open_cloexec(source, O_RDONLY);
    if (!in) return std::unexpected(in.error());
    job.source = std::move(*in);
    auto conn = sqlite::Connection::open(source.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::unexpected(AppError::database(conn.error().message));
    conn->set_busy_timeout(5000);
    if (auto read = conn->execute_batch("BEGIN; SELECT count(*) FROM sqlite_schema;"); !read)
        return std::unexpected(AppError::database(read.error().message));
    fs::path wal = source;
    wal += "-wal";
    fs::path journal = source;
    journal += "-journal";
    if (file_size_or_zero(wal) > 0 || file_size_or_zero(journal) > 0) return std::optional<QuietCopy>();

    struct stat st {};
    if (::fstat(job.source.get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
    job.size = st.st_size;
    unsigned char format[2] = {0, 0};
    bool const wal_mode =
        ::pread(job.source.get(), format, 2, kFormatBytesOffset) == 2 && format[0] == 2 && format[1] == 2;
    auto out = open_cloexec(staging, O_RDWR | O_CREAT | O_EXCL, 0600);  // a copy of the user's data
    if (!out) return std::unexpected(out.error());
    job.copy = std::move(*out);
    if (wal_mode) {
        job.reader = std::move(*conn);
        return std::optional<QuietCopy>(std::move(job));
    }
    if (auto copied = copy_database_bytes(job.source.get(), job); !copied) {
        std::error_code ec;
        fs::remove(staging, ec);
        return std::unexpected(copied.error());
    }
    return std::optional<QuietCopy>(std::move(job));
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
    // The copy's descriptor of a write-ahead-log database, closed only when
    // the backup is destroyed (see start_quiet_copy).
    UniqueFd source;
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
    auto started = start_quiet_copy(source, staging);
    if (!started) return std::unexpected(started.error());
    if (!*started) {
        if (auto done = online_backup(source, target); !done) return std::unexpected(done.error());
        return PendingBackup();
    }
    QuietCopy job = std::move(**started);
    PendingBackup pending;
    pending.state_ = std::make_unique<PendingBackup::State>();
    PendingBackup::State* state = pending.state_.get();
    // A rollback-journal database was copied and its reader closed: its
    // descriptor goes now, before anyone else opens the database. A
    // write-ahead-log database's goes with the backup object, once the
    // application has closed the database.
    if (job.reader) state->source = std::move(job.source);
    job.source = UniqueFd();
    state->thread = std::thread([state, job = std::move(job), staging, target,
                                 on_failure = std::move(on_failure)]() mutable {
        Result<void> done;
        if (job.reader) {
            done = copy_database_bytes(state->source.get(), job);
            (void)job.reader->execute_batch("ROLLBACK;");
            job.reader.reset();
        }
        if (done) {
            done = finish_copy(std::move(job.copy), staging, target);
        } else {
            std::error_code remove_ec;
            fs::remove(staging, remove_ec);
        }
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
