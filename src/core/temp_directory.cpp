#include "core/temp_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/own_sweeps.h"
#include "core/temp_folder.h"
#include "core/temporary_files.h"

namespace ravel {

Result<TempDirectory> TempDirectory::create(std::string_view prefix, mode_t mode) {
    // Only in a folder where no other user can rename it away and put theirs
    // at its name does the path handed out stay this directory's.
    auto parent = open_temporaries_folder();
    if (!parent) {
        if (parent.error().stranger) return std::unexpected(AppError::io(parent.error().with_path()));
        return std::unexpected(AppError::io_errno(parent.error().code));
    }
    // Named for its maker, so that what a killed run leaves is known at the
    // next start for one whose maker is gone, and swept.
    while (prefix.ends_with('-')) prefix.remove_suffix(1);
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string name = temporary_name_for(prefix);
        // Made closed to everyone else first, whatever mode it is to have.
        if (::mkdirat(parent->fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return std::unexpected(AppError::io_errno(errno));
        }
        // From here on it is reached through its descriptor alone; a link
        // that took its name meanwhile is never followed.
        auto dir = parent->folder(name);
        if (!dir) return std::unexpected(AppError::io_errno(dir.error().code));
        struct ::stat made {};
        if (::fstat(dir->fd(), &made) != 0) return std::unexpected(AppError::io_errno(errno));
        if (made.st_uid != ::geteuid()) return std::unexpected(AppError::io_errno(EPERM));
        // A folder just made holds nothing: one that holds something took its
        // name before it was opened, and is none of this one's.
        auto inside = dir->names();
        if (!inside) return std::unexpected(AppError::io_errno(inside.error().code));
        if (!inside->empty()) return std::unexpected(AppError::io_errno(EEXIST));
        std::filesystem::path path = parent->path() / name;
        auto held = std::make_unique<Held>(Held{std::move(*parent), std::move(*dir), std::move(name), made});
        TempDirectory out(std::move(path), std::move(held));
        if (::fchmod(out.held_->dir.fd(), mode) != 0) return std::unexpected(AppError::io_errno(errno));
        return out;
    }
    return std::unexpected(AppError::io_errno(EEXIST));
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
