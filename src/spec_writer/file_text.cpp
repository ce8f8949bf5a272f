/*
 * Reads and replaces files through the core helpers and hands their errors back as plain text;
 * read_head is the exception, working on an open descriptor and returning errno. read_file_text
 * adds a UTF-8 check on top of read_file_bytes, while the two head readers stop at a byte limit
 * and check no encoding. A replacement first sweeps old temporaries, then settles the mode, then
 * writes; a failed sweep is only logged.
 */
#include "spec_writer/file_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/regular_file_read.h"
#include "core/temporary_files.h"
#include "core/text.h"

namespace ravel::spec_writer {

std::expected<std::string, std::string> read_file_bytes(std::filesystem::path const& path) {
    auto bytes = read_regular_file_within(path, kMaxWholeFileBytes);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

std::expected<std::string, int> read_head(int fd, std::size_t max_bytes) {
    std::string bytes(max_bytes, '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked, so the loop runs until the buffer is full or a
    // read of 0 marks the end. EINTR only repeats the call.
    while (filled < max_bytes) {
        ssize_t const n = ::read(fd, bytes.data() + filled, max_bytes - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

std::expected<std::string, std::string> read_file_head(std::filesystem::path const& path, std::size_t max_bytes) {
    auto bytes = read_regular_file_head(path, max_bytes);
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

std::expected<std::string, std::string> read_file_text(std::filesystem::path const& path) {
    auto bytes = read_file_bytes(path);
    if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

std::expected<void, std::string> replace_file_text(std::filesystem::path const& path, std::string_view text,
                                                   std::function<void()> const& before_rename) {
    // A bare name such as spec.md has no parent path, so the current folder is swept.
    std::filesystem::path const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto dir = DirHandle::open(folder); dir) {
        if (auto swept = sweep_stranded_temporaries(*dir); !swept)
            spdlog::warn("could not remove stranded temporary files in {}: {}", folder.string(), swept.error().text());
    }
    AtomicWriteOptions options;
    struct stat st {};
    // The mask drops the file type bits: 0100600 becomes 0600.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
    options.before_rename = before_rename;
    if (auto written = atomic_write_file(path, text, options); !written) return std::unexpected(written.error().text());
    return {};
}

}  // namespace ravel::spec_writer
