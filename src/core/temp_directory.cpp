#include "core/temp_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/random.h"

namespace ravel {

std::filesystem::path TempDirectory::system_temp_dir() {
    char const* dir = std::getenv("TMPDIR");
    if (dir && *dir) return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

Result<TempDirectory> TempDirectory::create(std::string_view prefix, mode_t mode) {
    std::filesystem::path const parent = system_temp_dir();
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::path candidate = parent / (std::string(prefix) + random_alnum(6));
        if (::mkdir(candidate.c_str(), mode) == 0) {
            TempDirectory dir(std::move(candidate));
            if (::chmod(dir.path_.c_str(), mode) != 0) return std::unexpected(AppError::io_errno(errno));
            return dir;
        }
        if (errno != EEXIST && errno != EINTR) return std::unexpected(AppError::io_errno(errno));
    }
    return std::unexpected(AppError::io_errno(EEXIST));
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TempDirectory::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

}  // namespace ravel
