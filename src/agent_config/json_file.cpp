#include "agent_config/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd_lines.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/json.h"

namespace ravel::agent_config {

namespace fs = std::filesystem;

fs::path temp_sibling(fs::path const& file) {
    fs::path tmp = file;
    tmp.replace_extension("tmp");
    return tmp;
}

std::expected<void, std::string> replace_json_file(fs::path const& file, Json const& document) {
    std::string const text = dump_json_pretty(document, 2);
    fs::path const tmp = temp_sibling(file);
    struct stat existing{};
    bool const keep_mode = ::stat(file.c_str(), &existing) == 0;
    auto write_failed = [](int err) { return std::unexpected("Failed to write temp file: " + os_error_text(err)); };
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, keep_mode ? 0600 : 0666));
    if (!fd.valid()) return write_failed(errno);
    if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return write_failed(errno);
    if (!write_all_bytes(fd.get(), text)) return write_failed(errno);
    if (::close(fd.release()) != 0) return write_failed(errno);
    if (::rename(tmp.c_str(), file.c_str()) != 0)
        return std::unexpected("Failed to rename temp file: " + os_error_text(errno));
    return {};
}

}  // namespace ravel::agent_config
