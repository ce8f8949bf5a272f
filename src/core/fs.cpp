/*
 * Reads files whole, creates private folders, replaces files atomically and holds lock files,
 * reporting failures as AppError. Paths pass through system_path before they reach open, mkdir or
 * rename, and descriptors are opened close-on-exec so that programs started later do not inherit
 * them. atomic_write_file ties the helpers together: it may create the parent folder, fills a
 * temporary beside the target, renames it into place and then flushes the folder.
 */
#include "core/fs.h"
#include "core/lines_and_reads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/dir_handle.h"
#include "core/random.h"
#include "core/temporary_files.h"
#include "core/text.h"

namespace ravel {

std::string path_text(fs::path const& path) { return utf8_lossy(path.native()); }

Result<std::string> read_file(fs::path const& path) {
    auto fd = TRY(open_cloexec(path, O_RDONLY));
    auto out = read_to_end(fd.get());
    if (!out) return std::unexpected(AppError::io_errno(out.error()));
    return std::move(*out);
}

std::expected<std::string, int> read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far is dropped: the caller gets the whole content or an error, not
            // a part.
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

namespace {

// The system's text for path, or the refusal of one holding a NUL byte.
Result<char const*> system_path(fs::path const& path) {
    auto text = os_path(path);
    if (!text) return std::unexpected(AppError::io(text.error().text()));
    return *text;
}

}  // namespace

Result<UniqueFd> open_cloexec(fs::path const& path, int flags, mode_t mode) {
    char const* text = TRY(system_path(path));
    int fd;
    do {
        fd = ::open(text, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    return UniqueFd(fd);
}

Result<void> fsync_directory(fs::path const& dir) {
    // The parent of a bare file name is an empty path, which open would refuse; it means the
    // working folder.
    auto fd = TRY(open_cloexec(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
    // EINVAL is how a file system says it cannot sync this kind of descriptor, so it is not
    // treated as a failure.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(AppError::io_errno(errno));
    return {};
}

Result<void> create_private_directory(fs::path const& dir) {
    char const* text = TRY(system_path(dir));
    std::error_code ec;
    // A folder that already exists is accepted with the mode it has; only folders created here are
    // set to 0700.
    if (fs::is_directory(dir, ec)) return {};
    // A missing parent is made private too: in a folder another account may
    // write to, that account could put its own in place of what lies below.
    if (fs::path const parent = dir.parent_path(); !parent.empty() && parent != dir)
        TRY_VOID(create_private_directory(parent));
    if (::mkdir(text, 0700) != 0) {
        int const error = errno;
        // The folder may have appeared since the check above, made by another process or by the
        // call for the parent: for "x/y/" the parent is "x/y", the same folder.
        if (error == EEXIST && fs::is_directory(dir, ec)) return {};
        // Something other than a folder stands there: answered as
        // create_directories answers it.
        return std::unexpected(AppError::io_errno(error == EEXIST ? ENOTDIR : error));
    }
    // The creation mode passed through the umask; set the exact bits.
    if (::chmod(text, 0700) != 0) return std::unexpected(AppError::io_errno(errno));
    return {};
}

namespace {

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::io_errno(errno));
        }
        // A write may take only part: if 60 of 100 bytes are accepted, the loop goes on with the
        // remaining 40.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> atomic_write_file(fs::path const& path, std::string_view content, AtomicWriteOptions const& options) {
    char const* target = TRY(system_path(path));
    fs::path dir = path.parent_path();
    if (options.create_parent && !dir.empty()) TRY_VOID(create_private_directory(dir));
    UniqueFd fd;
    fs::path temp;
    // A name already taken or an interrupted open uses up one of the 16 attempts; other errors end
    // the search at once. O_EXCL ensures that the file opened is one created here. The temporary
    // shares the target's folder because rename cannot cross file systems.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = dir / (options.temp_prefix.empty() ? temporary_name_for(path.filename().native())
                                                  : options.temp_prefix + random_alnum(6));
        char const* temp_text = TRY(system_path(temp));
        int raw = ::open(temp_text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
        if (raw >= 0) {
            fd.reset(raw);
            break;
        }
        if (errno != EEXIST && errno != EINTR) return std::unexpected(AppError::io_errno(errno));
    }
    if (!fd) return std::unexpected(AppError::io_errno(EEXIST));
    // The error is built from errno before this runs, so the unlink cannot change what is
    // reported.
    auto fail = [&](AppError e) -> Result<void> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(e));
    };
    // The creation mode passed through the umask; set the exact bits asked for.
    if (::fchmod(fd.get(), options.mode) != 0) return fail(AppError::io_errno(errno));
    if (auto r = write_all(fd.get(), content); !r) return fail(r.error());
    // Flushed before the rename; otherwise a crash could leave the target name on a file whose
    // content never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(AppError::io_errno(errno));
    fd.reset();
    // At this point the temporary is complete and closed, while the target name still has its old
    // content.
    if (options.before_rename) options.before_rename();
    if (::rename(temp.c_str(), target) != 0) return fail(AppError::io_errno(errno));
    // An error from here comes after the rename, so it does not mean that the old content is still
    // in place.
    return fsync_directory(dir);
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    // Unlocking explicitly frees the lock even if a forked child still holds a copy of the
    // descriptor, which closing alone would not. A second call finds no descriptor and does
    // nothing.
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

Result<FileLock> FileLock::acquire(fs::path const& path, std::string_view not_regular_message) {
    return open_and_lock(path, not_regular_message, true);
}

Result<FileLock> FileLock::try_acquire(fs::path const& path, std::string_view not_regular_message) {
    // A lock held elsewhere comes back at once as the EWOULDBLOCK error, through the same channel
    // as other failures.
    return open_and_lock(path, not_regular_message, false);
}

Result<FileLock> FileLock::open_and_lock(fs::path const& path, std::string_view not_regular_message, bool wait) {
    // The lock file is created if missing and stays on disk after release. O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    auto fd = TRY(open_cloexec(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::io(std::string(not_regular_message)));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(AppError::io_errno(errno));
    }
    return FileLock(std::move(fd));
}

}  // namespace ravel
