// SQLite's locks on a database's files, as its unix file layer takes them
// (POSIX record locks on fixed bytes of the database file and of its shared
// memory), looked at and taken from outside SQLite: a file is copied only
// while no other process may write it. They are taken as locks of the open
// file description (F_OFD_SETLK), which SQLite's locks in another process
// conflict with and which no close of another descriptor of this process
// drops; closing the descriptor they were taken through releases them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace ravel::storage {

/// A process that holds a lock of SQLite's in the way: its pid, or none
/// where the system does not name one (a lock of an open file description).
struct LockHolder {
    std::optional<pid_t> pid;
};

/// "another process (pid {pid})", or "another process" where none is named.
std::string holder_text(LockHolder const& holder);

/// Who holds any of SQLite's locks on the database file open at fd (its
/// pending, reserved and shared bytes), other than through fd itself: none
/// when no one does. A failure to look is the system's text.
std::expected<std::optional<LockHolder>, std::string> database_lock_holder(int fd);

/// Who holds any of SQLite's locks on the shared memory open at fd (the
/// write, checkpoint, recovery and read locks, and the lock each process
/// that has it mapped holds for as long as it does): none when no one does.
std::expected<std::optional<LockHolder>, std::string> shared_memory_lock_holder(int fd);

/// Why SQLite's lock could not be taken: the process that holds it, or the
/// system's text.
struct LockRefusal {
    std::optional<LockHolder> holder;
    std::string text;  ///< the system's text where no holder stands in the way
};

/// Takes SQLite's exclusive lock on the database file open at fd (the
/// pending, reserved and shared bytes, written), which no SQLite connection
/// of another process holds with it: a connection reading or writing holds
/// a shared lock of it, one in write-ahead-log mode for as long as it is
/// open. Where fd is open only for reading, the same bytes are locked for
/// reading, which keeps every other process from beginning a write or
/// taking the exclusive lock, once no other process holds any of them.
/// Tried again for up to wait while another process holds them; released
/// when fd is closed. On a file system without locks of open file
/// descriptions none is taken, and it is enough that no other process holds
/// any of SQLite's.
std::expected<void, LockRefusal> lock_database_exclusively(int fd, bool writable, std::chrono::milliseconds wait);

}  // namespace ravel::storage
