#include "core/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/fd_lines.h"
#include "core/result.h"
#include "core/temporary_files.h"

namespace ravel {

namespace stdfs = std::filesystem;

namespace {

// What the file standing at the name keeps through the save.
struct Kept {
    mode_t bits;
    uid_t owner;
    gid_t group;
};

FsResult<std::optional<Kept>> what_stands(DirHandle const& dir, std::string const& name) {
    auto const kind = TRY(dir.entry_kind(name));
    stdfs::path const path = dir.path() / name;
    if (!kind) return std::optional<Kept>{};
    switch (*kind) {
    case EntryKind::Link: return std::unexpected(FsError{FsError::Kind::Link, ELOOP, path});
    case EntryKind::Folder: return std::unexpected(FsError::system(EISDIR, path));
    case EntryKind::Other: return std::unexpected(FsError::system(ENOTSUP, path));
    case EntryKind::File: break;
    }
    struct ::stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(FsError::system(errno, path));
    // The rename would replace a file the user may not write; an in-place
    // write is refused there, and so is this one.
    if (::faccessat(dir.fd(), name.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(FsError::system(errno, path));
    return Kept{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Gives the temporary the owner, group and bits of the file it replaces. The
// owner goes over only where the system allows it (a process of root), the
// group where the user belongs to it; the bits always, after the owner, whose
// change clears the set-id bits.
FsResult<void> keep(int fd, Kept const& kept, stdfs::path const& temp) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(FsError::system(errno, temp));
    if (st.st_uid != kept.owner || st.st_gid != kept.group) {
        if (::fchown(fd, kept.owner, kept.group) != 0 && st.st_gid != kept.group)
            (void)::fchown(fd, static_cast<uid_t>(-1), kept.group);
    }
    if (::fchmod(fd, kept.bits) != 0) return std::unexpected(FsError::system(errno, temp));
    return {};
}

}  // namespace

FsResult<void> save_file(DirHandle const& dir, std::string_view name_view, std::string_view bytes,
                         mode_t new_file_mode) {
    std::string const name(name_view);
    auto const kept = TRY(what_stands(dir, name));
    std::string const temp = temporary_name_for(name);
    stdfs::path const temp_path = dir.path() / temp;
    UniqueFd fd = TRY(dir.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, kept ? 0600 : new_file_mode));
    auto written = [&]() -> FsResult<void> {
        if (kept) TRY_VOID(keep(fd.get(), *kept, temp_path));
        if (!write_all_bytes(fd.get(), bytes)) return std::unexpected(FsError::system(errno, temp_path));
        if (::fsync(fd.get()) != 0) return std::unexpected(FsError::system(errno, temp_path));
        if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(FsError::system(errno, temp_path));
        if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0)
            return std::unexpected(FsError::system(errno, dir.path() / name));
        return {};
    }();
    if (!written) {
        fd.reset();
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        return written;
    }
    // The rename is done; a folder that cannot be flushed does not undo it.
    (void)::fsync(dir.fd());
    return {};
}

}  // namespace ravel
