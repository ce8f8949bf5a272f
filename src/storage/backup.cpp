#include "storage/backup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_sweeps.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "runtime/thread_start.h"
#include "storage/database.h"
#include "storage/held_folder.h"
#include "storage/sqlite.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

// Offset and values of the file format bytes of a database header (write and
// read version: 1 rollback journal, 2 write-ahead log).
constexpr off_t kFormatBytesOffset = 18;
// The first bytes of every SQLite database file.
constexpr std::string_view kHeaderMagic{"SQLite format 3\0", 16};
// The table every file the application has opened holds, in every version.
constexpr std::string_view kApplicationTable = "sessions";

// What is wrong with a database, for the start-up's lines; nothing when its
// copy is sound.
using Damage = std::optional<std::string>;

// The size of the regular file name of folder (never through a link); 0 when
// nothing, or something else, stands there.
off_t file_size_or_zero(DirHandle const& folder, std::string const& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

// A failure to read a database: the damage SQLite found in it, or (busy, an
// I/O error, no memory) the machine's failure.
Result<Damage> read_failure(int code, std::string const& message) {
    if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB)
        return Damage(fmt::format("the file is damaged ({})", message));
    return std::unexpected(AppError::database(message));
}

Result<Damage> read_failure(sqlite::Error const& error) { return read_failure(error.code, error.message); }

// A copy being made beside the backup, under a temporary name of the
// application's own: the sweep at start-up removes one whose maker is gone
// (a crash during the copy), and the old backup stays as it was. It is made,
// opened and put in place through the backup's folder held.
struct Staging {
    std::shared_ptr<DirHandle const> folder;
    std::string name;
    UniqueFd fd;

    void discard() {
        if (folder) (void)remove_own_file(*folder, name);
        fd = UniqueFd();
    }
};

Result<Staging> create_staging(std::shared_ptr<DirHandle const> folder, std::string const& target_name) {
    Staging staging{std::move(folder), temporary_name_for(target_name), UniqueFd()};
    // A copy of the user's data.
    auto fd = staging.folder->open_file(staging.name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::unexpected(AppError::io(fd.error().text()));
    staging.fd = std::move(*fd);
    return staging;
}

// Whether the backup's name in its folder holds a backup to go back to: a
// database file (a regular file that begins with SQLite's header), whatever
// state it is in.
bool holds_backup(DirHandle const* folder, std::string const& name) {
    if (folder == nullptr) return false;
    UniqueFd const fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char header[kHeaderMagic.size()];
    return ::pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header, kHeaderMagic.data(), sizeof header) == 0;
}

// SQLite's online backup into staging: a page-by-page copy that includes what
// the write-ahead log holds, turned into a rollback-journal file.
Result<Damage> online_backup(storage::HeldDatabaseFile const& source, Staging const& staging) {
    // Read-only, without creating: a backup never changes the live file.
    auto from = sqlite::Connection::open_in(source.folder, source.name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!from) return read_failure(from.error());
    auto to = sqlite::Connection::open_in(staging.folder, staging.name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!to) return std::unexpected(AppError::database(to.error().message));
    sqlite3_backup* b = sqlite3_backup_init(to->raw(), "main", from->raw(), "main");
    if (!b) return std::unexpected(AppError::database(sqlite3_errmsg(to->raw())));
    int rc;
    do {
        rc = sqlite3_backup_step(b, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return read_failure(rc, sqlite3_errstr(rc));
    if (auto mode = to->execute_batch("PRAGMA journal_mode=DELETE;"); !mode)
        return std::unexpected(AppError::database(mode.error().message));
    return Damage();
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

// Copies the bytes and turns a write-ahead-log database into a
// rollback-journal file, as SQLite's own switch of an empty log does.
Result<void> copy_database_bytes(int source, int copy, off_t size) {
    TRY_VOID(copy_file_contents(source, copy, size));
    unsigned char format[2] = {0, 0};
    if (::pread(copy, format, 2, kFormatBytesOffset) == 2 && format[0] == 2 && format[1] == 2) {
        unsigned char const rollback[2] = {1, 1};
        if (::pwrite(copy, rollback, 2, kFormatBytesOffset) != 2) return std::unexpected(AppError::io_errno(errno));
    }
    return {};
}

// The quick check's report on one line: its lines joined, the heading that
// names the schema ("*** in database main ***") left out.
std::string one_line(std::string_view report) {
    std::string out;
    for (std::size_t start = 0; start <= report.size();) {
        std::size_t const end = std::min(report.find('\n', start), report.size());
        std::string_view const line = report.substr(start, end - start);
        if (!line.empty() && !line.starts_with("*** ")) out += (out.empty() ? "" : "; ") + std::string(line);
        start = end + 1;
    }
    return out;
}

// Whether the database conn reads is sound: SQLite's quick check of every
// page finds nothing wrong, and it holds the application's tables.
Result<Damage> check_database(sqlite::Connection& conn) {
    auto check = conn.prepare("PRAGMA quick_check(1)");
    if (!check) return read_failure(check.error());
    auto row = check->step();
    if (!row) return read_failure(row.error());
    if (!*row) return std::unexpected(AppError::database("the quick check gave no answer"));
    if (std::string const verdict = check->column_text(0); verdict != "ok")
        return Damage(fmt::format("the file fails SQLite's integrity check ({})", one_line(verdict)));
    auto table = conn.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!table) return read_failure(table.error());
    if (auto bound = table->bind(1, kApplicationTable); !bound) return read_failure(bound.error());
    auto found = table->step();
    if (!found) return read_failure(found.error());
    if (!*found) return Damage(std::string("the file does not hold the application's tables"));
    return Damage();
}

Result<Damage> check_copy(Staging const& staging) {
    auto conn = sqlite::Connection::open_in(staging.folder, staging.name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return read_failure(conn.error());
    return check_database(*conn);
}

// A copy under way: the database's own descriptor, and for a
// write-ahead-log database the reader whose read transaction keeps the file
// as it was checked while the copy is made (and then checked) beside the
// application's opening. Without a reader the copy is made and checked.
struct CopyJob {
    Staging staging;
    UniqueFd source;
    off_t size = 0;
    std::optional<sqlite::Connection> reader;
};

// Starts the copy of the database into staging, under a read transaction,
// and tells what is wrong with the database. When the journal or log holds
// anything, SQLite's online backup makes the copy; else its bytes are copied:
// now for a rollback-journal database (whose readers keep writers out), on
// the backup's thread for a write-ahead-log one (no checkpoint writes into
// the file while a reader sits at the start of an empty log). A copy made
// here is what is checked, so the database is read once for it; a
// write-ahead-log database is checked itself now, before it is opened, and
// its copy on the thread. Either way the copy is a rollback-journal database.
Result<Damage> start_copy(storage::HeldDatabaseFile const& source, CopyJob& job) {
    // The copy's own descriptor of the database file outlives SQLite's
    // connection: closing any descriptor of a file drops the process's POSIX
    // locks on it, SQLite's among them.
    auto in = source.folder->open_file(source.name, O_RDONLY | O_NONBLOCK);
    if (!in) return std::unexpected(AppError::io(in.error().text()));
    job.source = std::move(*in);
    auto conn = sqlite::Connection::open_in(source.folder, source.name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return read_failure(conn.error());
    conn->set_busy_timeout(5000);
    if (auto read = conn->execute_batch("BEGIN; SELECT count(*) FROM sqlite_schema;"); !read)
        return read_failure(read.error());
    if (file_size_or_zero(*source.folder, source.name + "-wal") > 0 ||
        file_size_or_zero(*source.folder, source.name + "-journal") > 0) {
        conn = sqlite::Result<sqlite::Connection>(sqlite::Connection());
        auto damage = online_backup(source, job.staging);
        if (!damage || *damage) return damage;
        return check_copy(job.staging);
    }

    struct stat st {};
    if (::fstat(job.source.get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
    job.size = st.st_size;
    unsigned char format[2] = {0, 0};
    bool const wal_mode =
        ::pread(job.source.get(), format, 2, kFormatBytesOffset) == 2 && format[0] == 2 && format[1] == 2;
    if (wal_mode) {
        if (auto damage = check_database(*conn); !damage || *damage) return damage;
        job.reader = std::move(*conn);
        return Damage();
    }
    TRY_VOID(copy_database_bytes(job.source.get(), job.staging.fd.get(), job.size));
    return check_copy(job.staging);
}

// The rest of a copy on the backup's thread: the bytes of a write-ahead-log
// database and the check of its copy, then the copy's fsync and its rename
// over the old backup.
Result<void> finish_copy(CopyJob& job, int source, std::string const& target) {
    auto fail = [&](AppError error) -> Result<void> {
        job.staging.discard();
        return std::unexpected(std::move(error));
    };
    if (job.reader) {
        auto copied = copy_database_bytes(source, job.staging.fd.get(), job.size);
        (void)job.reader->execute_batch("ROLLBACK;");
        job.reader.reset();
        if (!copied) return fail(copied.error());
        auto damage = check_copy(job.staging);
        if (!damage) return fail(damage.error());
        if (*damage) return fail(AppError::database("the copy is not sound: " + **damage));
    }
    if (::fsync(job.staging.fd.get()) != 0) return fail(AppError::io_errno(errno));
    DirHandle const& folder = *job.staging.folder;
    if (auto renamed = folder.rename(job.staging.name, folder, target); !renamed)
        return fail(AppError::io(renamed.error().text()));
    job.staging.fd = UniqueFd();
    if (::fsync(folder.fd()) != 0) return std::unexpected(AppError::io_errno(errno));
    return {};
}

// A missing or empty database: refused while a backup is there, else a
// first start the opening makes a new database of.
StartupBackup no_database(DirHandle const* target_folder, std::string const& target, std::string_view reason) {
    StartupBackup out;
    if (holds_backup(target_folder, target)) out.refusal = std::string(reason);
    return out;
}

}  // namespace

struct PendingBackup::State {
    std::thread thread;
    std::optional<Result<void>> outcome;
    // The copy's descriptor of the database, closed only when the backup is
    // destroyed (see start_copy).
    UniqueFd source;
};

// Hands a copy under way to the thread that finishes it.
struct BackupFinish {
    static PendingBackup start(CopyJob job, std::string target, std::function<void(AppError const&)> on_failure) {
        PendingBackup pending;
        pending.state_ = std::make_unique<PendingBackup::State>();
        PendingBackup::State* state = pending.state_.get();
        // A rollback-journal database is copied and its reader closed: its
        // descriptor goes now, before anyone else opens the database. A
        // write-ahead-log database's goes with the backup object, once the
        // application has closed the database.
        if (job.reader) state->source = std::move(job.source);
        job.source = UniqueFd();
        auto finish = std::make_shared<std::move_only_function<void()>>(
            [state, job = std::move(job), target = std::move(target), on_failure = std::move(on_failure)]() mutable {
                Result<void> done = finish_copy(job, state->source.get(), target);
                if (!done && on_failure) on_failure(done.error());
                state->outcome = std::move(done);
            });
        // Without a thread for it (the user's process limit reached) the copy
        // is finished here, before start-up goes on.
        if (auto thread = start_thread([finish] { (*finish)(); }))
            state->thread = std::move(*thread);
        else
            (*finish)();
        return pending;
    }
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

Result<StartupBackup> start_database_backup(fs::path const& source, fs::path const& target,
                                            std::function<void(AppError const&)> on_failure) {
    // The backup's folder, held: the copy is made, checked and put in place
    // through it, and what SQLite makes beside the copy is the application's
    // own.
    auto target_folder = DirHandle::open(target.has_parent_path() ? target.parent_path() : fs::path("."));
    std::shared_ptr<DirHandle const> const held_target =
        target_folder ? storage::share_held_folder(std::move(*target_folder), kDatabaseLogTag) : nullptr;
    std::string const target_name = target.filename().string();
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(AppError::io_errno(errno));
        return no_database(held_target.get(), target_name, "the file is missing");
    }
    if (S_ISLNK(st.st_mode) && ::stat(source.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(AppError::io_errno(errno));
        std::error_code ec;
        return no_database(held_target.get(), target_name,
                           fmt::format("the file is a link to {}, which is missing",
                                       debug_quote(fs::read_symlink(source, ec).string())));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::io("the database is not a regular file"));
    // The database's folder, held, as its opening holds it.
    auto held = storage::hold_database_file(source, kDatabaseLogTag);
    if (!held && held.error().kind() == AppErrorKind::Database) {
        StartupBackup out;
        out.unopenable = held.error().text();
        return out;
    }
    if (!held) return std::unexpected(std::move(held.error()));
    auto const held_source = std::move(*held);
    // A file SQLite has not written yet (its log may hold what it would).
    if (st.st_size == 0 && file_size_or_zero(*held_source.folder, held_source.name + "-wal") == 0)
        return no_database(held_target.get(), target_name, "the file is empty");
    if (!held_target) return std::unexpected(AppError::io(target_folder.error().text()));

    CopyJob job{.staging = TRY(create_staging(held_target, target_name))};
    std::uint64_t const set_aside = storage::companions_set_aside(*held_source.folder, held_source.name);
    auto damage = start_copy(held_source, job);
    // A database read without its log or journal may lack what they held:
    // its copy never takes the backup's place.
    if (damage && !*damage && storage::companions_set_aside(*held_source.folder, held_source.name) != set_aside)
        damage = std::unexpected(AppError::database(
            "a write-ahead log or journal of the database was set aside while it was read; the backup is kept as it "
            "was"));
    if (!damage || *damage) job.staging.discard();
    if (!damage) return std::unexpected(damage.error());
    if (*damage) {
        if (!holds_backup(held_target.get(), target_name))
            return std::unexpected(AppError::database(std::move(**damage)));
        StartupBackup out;
        out.refusal = std::move(*damage);
        return out;
    }
    StartupBackup out;
    out.pending = BackupFinish::start(std::move(job), target_name, std::move(on_failure));
    return out;
}

Result<void> backup_database(fs::path const& source, fs::path const& target) {
    auto started = start_database_backup(source, target);
    if (!started) return std::unexpected(started.error());
    if (started->refusal) return std::unexpected(AppError::database(*started->refusal));
    return started->pending.wait();
}

}  // namespace ravel
