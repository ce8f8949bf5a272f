#include "core/regular_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/app_error.h"
#include "core/fs.h"

namespace ravel {

namespace {

constexpr std::size_t kReadPieceBytes = 64 * 1024;

// Up to limit bytes of fd from its position (fewer at its end).
Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string out;
    char piece[kReadPieceBytes];
    while (out.size() < limit) {
        std::size_t const want = std::min(sizeof piece, limit - out.size());
        ssize_t const n = ::read(fd, piece, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::io_errno(errno));
        }
        if (n == 0) break;
        out.append(piece, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

Result<UniqueFd> open_regular_file(std::filesystem::path const& path) {
    // Not blocking, so that a named pipe is refused below rather than waited on.
    auto fd = TRY(open_cloexec(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(AppError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::io("not a regular file"));
    return fd;
}

Result<std::string> read_regular_file_head(std::filesystem::path const& path, std::size_t max_bytes) {
    auto fd = TRY(open_regular_file(path));
    return read_up_to(fd.get(), max_bytes);
}

Result<std::string> read_regular_file_within(std::filesystem::path const& path, std::size_t max_bytes) {
    auto fd = TRY(open_regular_file(path));
    // One byte past the bound tells a larger file.
    auto bytes = TRY(read_up_to(fd.get(), max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1));
    if (bytes.size() > max_bytes) return std::unexpected(AppError::io_errno(EFBIG));
    return bytes;
}

}  // namespace ravel
