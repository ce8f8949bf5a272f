#include "core/temp_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/own_sweeps.h"
#include "core/temp_folder.h"
#include "core/temporary_files.h"

namespace ravel {

Result<TempDirectory> TempDirectory::create(std::string_view prefix, mode_t mode) {
    // Named for its maker, so that what a killed run leaves is known at the
    // next start for one whose maker is gone, and swept.
    while (prefix.ends_with('-')) prefix.remove_suffix(1);
    std::optional<TempDirectory> out;
    // Only in a folder where no other user can rename it away and put theirs
    // at its name does the path handed out stay this directory's; where the
    // system's cannot hold it, the data folder's stands in.
    auto made = make_in_temporaries([&](DirHandle const& parent) -> FsResult<void> {
        for (int attempt = 0; attempt < 64; ++attempt) {
            std::string name = temporary_name_for(prefix);
            // Made closed to everyone else first, whatever mode it is to have.
            if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) {
                if (errno == EEXIST || errno == EINTR) continue;
                return std::unexpected(FsError::system(errno, parent.path() / name));
            }
            auto held_parent = parent.folder_at(".");
            if (!held_parent) return std::unexpected(std::move(held_parent.error()));
            // From here on it is reached through its descriptor alone; a link
            // that took its name meanwhile is never followed.
            auto dir = parent.folder(name);
            if (!dir) return std::unexpected(std::move(dir.error()));
            struct ::stat made {};
            if (::fstat(dir->fd(), &made) != 0) return std::unexpected(FsError::system(errno, parent.path() / name));
            if (made.st_uid != ::geteuid()) return std::unexpected(FsError::system(EPERM, parent.path() / name));
            // A folder just made holds nothing: one that holds something took
            // its name before it was opened, and is none of this one's.
            auto inside = dir->names();
            if (!inside) return std::unexpected(std::move(inside.error()));
            if (!inside->empty()) return std::unexpected(FsError::system(EEXIST, parent.path() / name));
            std::filesystem::path path = parent.path() / name;
            auto held = std::make_unique<Held>(Held{std::move(*held_parent), std::move(*dir), std::move(name), made});
            out.emplace(TempDirectory(std::move(path), std::move(held)));
            if (::fchmod(out->held_->dir.fd(), mode) != 0) return std::unexpected(FsError::system(errno, out->path()));
            return {};
        }
        return std::unexpected(FsError::system(EEXIST, parent.path()));
    });
    if (!made) return std::unexpected(made.error());
    return std::move(*out);
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept
    : path_(std::move(other.path_)), held_(std::move(other.held_)) {
    other.path_.clear();
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        held_ = std::move(other.held_);
        other.path_.clear();
    }
    return *this;
}

void TempDirectory::remove() {
    if (held_) (void)remove_own_entry(held_->parent, OwnEntry{held_->name, held_->made});
    held_.reset();
    path_.clear();
}

}  // namespace ravel
