#include "core/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/fs.h"
#include "core/temp_directory.h"
#include "core/text.h"

namespace ravel {

namespace {

namespace stdfs = std::filesystem;

// A folder whose name changes under each look is not waited for without end.
constexpr int kPrivateFolderLooks = 4;

OwnEntryError private_folder_error(int err, stdfs::path path) { return {std::move(path), std::nullopt, os_error_text(err), err}; }

OwnEntryError private_folder_stranger(stdfs::path path, std::string why) { return {std::move(path), std::move(why), {}, 0}; }

bool same_private_folder(struct ::stat const& a, struct ::stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why st is no private folder of the user's; none when it is one.
std::optional<std::string> not_a_private_folder(struct ::stat const& st) {
    if (auto why = not_an_own_folder(st)) return why;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("is open to other users' writes");
    return std::nullopt;
}

}  // namespace

OwnResult<DirHandle> open_private_root(stdfs::path const& path) {
    if (auto made = create_private_directory(path); !made)
        return std::unexpected(OwnEntryError{path, std::nullopt, made.error().text(), 0});
    auto dir = DirHandle::open(path);
    if (!dir) return std::unexpected(OwnEntryError{path, std::nullopt, dir.error().text(), dir.error().code});
    return std::move(*dir);
}

OwnResult<DirHandle> open_own_folder_in_home(stdfs::path const& home, std::string_view name) {
    auto root = open_private_root(home);
    if (!root) return std::unexpected(std::move(root.error()));
    auto folder = open_own_folder(*root, name, {.missing = Missing::Create, .stranger = Stranger::Leave, .keep_mode = true});
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::move(folder->dir);
}

OwnResult<DirHandle> open_private_folder_in(DirHandle const& parent, std::string_view name_view, Missing missing) {
    std::string const name(name_view);
    stdfs::path const path = parent.path() / name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::unexpected(private_folder_error(EINVAL, path));
    // In a folder others may write, only its sticky bit keeps them from
    // renaming the user's folder away and putting theirs in its place.
    struct ::stat around {};
    if (::fstat(parent.fd(), &around) != 0) return std::unexpected(private_folder_error(errno, parent.path()));
    if ((around.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (around.st_mode & S_ISVTX) == 0)
        return std::unexpected(private_folder_stranger(parent.path(), "is open to other users' writes without the sticky bit"));
    bool made = false;
    for (int look = 0; look < kPrivateFolderLooks; ++look) {
        struct ::stat st {};
        if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::unexpected(private_folder_error(errno, path));
            if (missing == Missing::Fail) return std::unexpected(private_folder_error(ENOENT, path));
            if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) made = true;
            else if (errno != EEXIST) return std::unexpected(private_folder_error(errno, path));
            continue;  // what stands there now is looked at as any other
        }
        // Judged before anything opens it: a pipe is never opened, a link
        // never followed.
        if (auto why = not_a_private_folder(st)) return std::unexpected(private_folder_stranger(path, std::move(*why)));
        auto folder = parent.folder(name);
        if (!folder) {
            FsError const& error = folder.error();
            if (error.kind == FsError::Kind::Link || error.is(ENOENT) || error.is(ENOTDIR)) continue;  // changed meanwhile
            return std::unexpected(private_folder_error(error.code, path));
        }
        struct ::stat opened {};
        if (::fstat(folder->fd(), &opened) != 0) return std::unexpected(private_folder_error(errno, path));
        if (!same_private_folder(st, opened) || not_a_private_folder(opened)) continue;  // changed meanwhile
        // The creation mode passed through the umask; set the exact bits.
        if (made && (opened.st_mode & 07777) != 0700 && ::fchmod(folder->fd(), 0700) != 0)
            return std::unexpected(private_folder_error(errno, path));
        return std::move(*folder);
    }
    return std::unexpected(private_folder_error(EAGAIN, path));
}

std::string private_temp_folder_name() { return "ravelthorn-" + std::to_string(::geteuid()); }

stdfs::path private_temp_folder_path(stdfs::path const& temp_dir) { return temp_dir / private_temp_folder_name(); }

stdfs::path private_temp_folder_path() { return private_temp_folder_path(TempDirectory::system_temp_dir()); }

OwnResult<DirHandle> open_private_temp_folder(stdfs::path const& temp_dir) {
    auto temp = DirHandle::open(temp_dir);
    if (!temp) return std::unexpected(OwnEntryError{temp_dir, std::nullopt, temp.error().text(), temp.error().code});
    return open_private_folder_in(*temp, private_temp_folder_name());
}

OwnResult<DirHandle> open_private_temp_folder() { return open_private_temp_folder(TempDirectory::system_temp_dir()); }

}  // namespace ravel
