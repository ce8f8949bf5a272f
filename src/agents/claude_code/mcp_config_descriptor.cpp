#include "agents/claude_code/mcp_config_descriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace ravel::agents::claude_code {

std::string mcp_config_descriptor_path() { return fmt::format("/dev/fd/{}", kMcpConfigChildFd); }

Result<UniqueFd> sealed_document_fd(std::string_view document) {
    UniqueFd fd(::memfd_create("mcp-config", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return std::unexpected(AppError::io_errno(errno));
    std::size_t written = 0;
    while (written < document.size()) {
        ssize_t const n = ::write(fd.get(), document.data() + written, document.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(AppError::io_errno(n < 0 ? errno : EIO));
        written += static_cast<std::size_t>(n);
    }
    // Sealed, the document is what the CLI reads: no one holding the
    // descriptor can change, grow or shrink it any more.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return std::unexpected(AppError::io_errno(errno));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(AppError::io_errno(errno));
    return fd;
}

}  // namespace ravel::agents::claude_code
