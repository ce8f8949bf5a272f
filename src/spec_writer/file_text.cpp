#include "spec_writer/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/lines_and_reads.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel::spec_writer {

std::expected<std::string, std::string> read_file_bytes(std::filesystem::path const& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    auto bytes = read_to_end(fd.get());
    if (!bytes) return std::unexpected(os_error_text(bytes.error()));
    return std::move(*bytes);
}

std::expected<std::string, std::string> read_file_text(std::filesystem::path const& path) {
    auto bytes = read_file_bytes(path);
    if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

std::expected<void, std::string> write_file_text(std::filesystem::path const& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    while (!text.empty()) {
        ssize_t const n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace ravel::spec_writer
