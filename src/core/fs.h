// File helpers: whole-file reads, atomic replacement with fsync, advisory locks.
// A path holding a NUL byte is refused by every one of them (see os_path).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace ravel {

namespace fs = std::filesystem;

/// A path as text: its bytes as UTF-8, ill-formed sequences replaced.
std::string path_text(fs::path const& path);

/// Reads the whole file.
Result<std::string> read_file(fs::path const& path);

/// Options of atomic_write_file.
struct AtomicWriteOptions {
    mode_t mode = 0644;              ///< permission bits of the new file
    std::string temp_prefix;         ///< temporary name prefix; default: temporary_name_for(file name)
    bool create_parent = false;      ///< create missing parent directories (0700, see create_private_directory)
    /// Runs once the temporary holds the whole content, flushed, right before
    /// the rename: a caller learns that the write itself went through (any
    /// later failure is the rename's), and a test can stop the process there.
    std::function<void()> before_rename;
};

/// Replaces path with content: writes a temporary sibling created exclusively,
/// fsyncs it, renames it over path and fsyncs the directory. On failure the
/// previous file stays and the temporary file is removed.
Result<void> atomic_write_file(fs::path const& path, std::string_view content,
                               AtomicWriteOptions const& options = {});

/// Creates dir when missing, and each missing parent, with mode 0700 exactly
/// whatever the umask; an existing directory is left as it is. For per-user
/// directories that hold logs, scripts and locks.
Result<void> create_private_directory(fs::path const& dir);

/// fsyncs a directory so a rename inside it is durable.
Result<void> fsync_directory(fs::path const& dir);

/// Opens path with O_CLOEXEC added to flags.
Result<UniqueFd> open_cloexec(fs::path const& path, int flags, mode_t mode = 0);

/// An exclusive advisory lock (flock) held on an open file; released and
/// closed when destroyed.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock();

    /// Opens (creating with mode 0600, never following a final symbolic link)
    /// and locks path, waiting as long as it takes. not_regular_message is the
    /// error text when path is not a regular file.
    static Result<FileLock> acquire(fs::path const& path, std::string_view not_regular_message);
    /// As acquire, but fails at once with EWOULDBLOCK when another holder has it.
    static Result<FileLock> try_acquire(fs::path const& path, std::string_view not_regular_message);

    bool held() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void release();

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    static Result<FileLock> open_and_lock(fs::path const& path, std::string_view not_regular_message,
                                          bool wait);
    UniqueFd fd_;
};

}  // namespace ravel
