#include "core/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/fs.h"
#include "core/temp_folder.h"
#include "core/text.h"

namespace ravel {

namespace {

namespace stdfs = std::filesystem;

OwnEntryError private_folder_error(int err, stdfs::path path) { return {std::move(path), std::nullopt, os_error_text(err), err}; }

OwnEntryError private_folder_stranger(stdfs::path path, std::string why) { return {std::move(path), std::move(why), {}, 0}; }

}  // namespace

OwnResult<DirHandle> open_private_root(stdfs::path const& path) {
    if (auto made = create_private_directory(path); !made)
        return std::unexpected(OwnEntryError{path, std::nullopt, made.error().text(), 0});
    auto dir = DirHandle::open(path);
    if (!dir) return std::unexpected(OwnEntryError{path, std::nullopt, dir.error().text(), dir.error().code});
    return std::move(*dir);
}

OwnResult<DirHandle> open_private_root(stdfs::path const& path, Missing missing) {
    if (missing == Missing::Create) return open_private_root(path);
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

std::optional<std::string> open_to_rearrangement(struct ::stat const& folder) {
    // The owner of a folder may rename what stands in it whatever its mode;
    // the system's own folders are as trusted as the system itself.
    if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return "is another user's folder";
    // In a folder others may write, only its sticky bit keeps them from
    // renaming the user's entries away and putting theirs in their place.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0)
        return "is open to other users' writes without the sticky bit";
    return std::nullopt;
}

OwnResult<void> judge_shared_folder(DirHandle const& folder) {
    struct ::stat st {};
    if (::fstat(folder.fd(), &st) != 0) return std::unexpected(private_folder_error(errno, folder.path()));
    if (auto why = open_to_rearrangement(st)) return std::unexpected(private_folder_stranger(folder.path(), std::move(*why)));
    return {};
}

OwnResult<DirHandle> open_private_folder_in(DirHandle const& parent, std::string_view name, Missing missing) {
    if (auto judged = judge_shared_folder(parent); !judged) return std::unexpected(std::move(judged.error()));
    // The user's own folder, judged before it is opened and never through a
    // link; one that stands keeps its mode, which must let no one else write.
    auto folder = open_own_folder(parent, name, {.missing = missing, .stranger = Stranger::Leave, .keep_mode = true});
    if (!folder) return std::unexpected(std::move(folder.error()));
    struct ::stat opened {};
    if (::fstat(folder->dir.fd(), &opened) != 0) return std::unexpected(private_folder_error(errno, parent.path() / name));
    if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(private_folder_stranger(parent.path() / std::string(name), "is open to other users' writes"));
    return std::move(folder->dir);
}

std::string private_temp_folder_name() { return "ravelthorn-" + std::to_string(::geteuid()); }

stdfs::path private_temp_folder_path(stdfs::path const& temp_dir) { return temp_dir / private_temp_folder_name(); }

stdfs::path private_temp_folder_path() { return private_temp_folder_path(system_temp_folder()); }

OwnResult<DirHandle> open_private_temp_folder(stdfs::path const& temp_dir) {
    auto temp = DirHandle::open(temp_dir);
    if (!temp) return std::unexpected(OwnEntryError{temp_dir, std::nullopt, temp.error().text(), temp.error().code});
    return open_private_folder_in(*temp, private_temp_folder_name());
}

OwnResult<DirHandle> open_private_temp_folder() { return open_private_temp_folder(system_temp_folder()); }

}  // namespace ravel
