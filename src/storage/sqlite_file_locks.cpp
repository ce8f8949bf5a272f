#include "storage/sqlite_file_locks.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::storage {

namespace {

// The bytes of a database file SQLite's unix file layer locks: the pending
// byte at 1 GiB, the reserved byte after it, then the 510 shared bytes.
constexpr off_t kDatabaseLockFirst = 0x40000000;
constexpr off_t kDatabaseLockBytes = 2 + 510;
// The bytes of the shared memory it locks: the eight locks of the log's
// index (write, checkpoint, recovery and five readers) from byte 120, then
// the one each process holds for as long as it has the file mapped.
constexpr off_t kSharedMemoryLockFirst = 120;
constexpr off_t kSharedMemoryLockBytes = 8 + 1;
// How long to wait between looks at a lock held by another process.
constexpr auto kLockPoll = std::chrono::milliseconds(5);

struct ::flock lock_of(short type, off_t first, off_t bytes) {
    struct ::flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = first;
    lock.l_len = bytes;
    lock.l_pid = 0;  // as open file description locks require
    return lock;
}

// Whether the file system has no locks of open file descriptions (a kernel
// or a FUSE file system without them).
bool no_description_locks(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOLCK; }

// Who holds a lock on the bytes given that a write lock through fd would
// meet (asked as a process's lock where the file system has no locks of open
// file descriptions; this process holds none on a file it has no other
// descriptor of).
std::expected<std::optional<LockHolder>, std::string> holder_of(int fd, off_t first, off_t bytes) {
    struct ::flock lock = lock_of(F_WRLCK, first, bytes);
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        if (!no_description_locks(errno)) return std::unexpected(os_error_text(errno));
        lock = lock_of(F_WRLCK, first, bytes);
        if (::fcntl(fd, F_GETLK, &lock) != 0) return std::unexpected(os_error_text(errno));
    }
    if (lock.l_type == F_UNLCK) return std::optional<LockHolder>{};
    LockHolder holder;
    if (lock.l_pid > 0) holder.pid = lock.l_pid;
    return std::optional<LockHolder>{holder};
}

bool held_elsewhere(int err) { return err == EAGAIN || err == EACCES || err == EINTR; }

}  // namespace

std::string holder_text(LockHolder const& holder) {
    return holder.pid ? fmt::format("another process (pid {})", *holder.pid) : std::string("another process");
}

std::expected<std::optional<LockHolder>, std::string> database_lock_holder(int fd) {
    return holder_of(fd, kDatabaseLockFirst, kDatabaseLockBytes);
}

std::expected<std::optional<LockHolder>, std::string> shared_memory_lock_holder(int fd) {
    return holder_of(fd, kSharedMemoryLockFirst, kSharedMemoryLockBytes);
}

std::expected<void, LockRefusal> lock_database_exclusively(int fd, bool writable, std::chrono::milliseconds wait) {
    auto const deadline = std::chrono::steady_clock::now() + wait;
    struct ::flock const take = lock_of(writable ? F_WRLCK : F_RDLCK, kDatabaseLockFirst, kDatabaseLockBytes);
    for (;;) {
        std::optional<LockHolder> holder;
        struct ::flock lock = take;
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            if (writable) return {};
            // A lock for reading is shared: it stands for the exclusive one
            // only where no other process holds any of the bytes with it.
            auto other = database_lock_holder(fd);
            if (!other) return std::unexpected(LockRefusal{{}, std::move(other.error())});
            if (!*other) return {};
            struct ::flock release = lock_of(F_UNLCK, kDatabaseLockFirst, kDatabaseLockBytes);
            (void)::fcntl(fd, F_OFD_SETLK, &release);
            holder = *other;
        } else {
            int const err = errno;
            if (!held_elsewhere(err) && !no_description_locks(err))
                return std::unexpected(LockRefusal{{}, os_error_text(err)});
            auto other = database_lock_holder(fd);
            // Without such locks, no other process holding SQLite's is all
            // that can be known.
            if (other && !*other && no_description_locks(err)) return {};
            if (!other) return std::unexpected(LockRefusal{{}, std::move(other.error())});
            if (!*other && std::chrono::steady_clock::now() < deadline) continue;  // let go of meanwhile
            holder = other->value_or(LockHolder{});
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(LockRefusal{holder, {}});
        std::this_thread::sleep_for(kLockPoll);
    }
}

}  // namespace ravel::storage
