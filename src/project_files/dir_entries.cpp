/*
 * Lists one folder through the C directory calls and gives each entry a kind. The kind comes from
 * the directory record where the file system supplies it, and otherwise from a status call on the
 * entry. Links are not followed on either path.
 */
#include "project_files/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ravel::project_files {

namespace {

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::Regular;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

EntryKind kind_of_d_type(unsigned char type) {
    switch (type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::Regular;
    case DT_LNK: return EntryKind::Symlink;
    case DT_UNKNOWN: return EntryKind::Unknown;
    default: return EntryKind::Other;
    }
}

}  // namespace

std::expected<std::vector<DirEntry>, DirReadError> read_dir_entries(std::filesystem::path const& dir,
                                                                   bool skip_unreadable) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return std::unexpected(DirReadError{DirReadError::Stage::Open, errno});
    std::vector<DirEntry> entries;
    int const fd = ::dirfd(handle);
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end,
        // so only a zero set beforehand tells them apart.
        errno = 0;
        dirent* d = ::readdir(handle);
        if (!d) {
            // Saved before closedir, which may change errno.
            int const err = errno;
            ::closedir(handle);
            if (err != 0 && !skip_unreadable) return std::unexpected(DirReadError{DirReadError::Stage::Entry, err});
            return entries;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        DirEntry entry{d->d_name, kind_of_d_type(d->d_type), 0};
        if (entry.kind == EntryKind::Unknown) {
            struct stat st{};
            // The name is looked up relative to the open folder; if this fails, the entry stays in
            // the list as Unknown with its errno.
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kind_of_mode(st.st_mode);
            else entry.errno_value = errno;
        }
        entries.push_back(std::move(entry));
    }
}

}  // namespace ravel::project_files
