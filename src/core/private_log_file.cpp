#include "core/private_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "core/fd_lines.h"
#include "core/fs.h"
#include "core/private_tree.h"
#include "core/unique_fd.h"

namespace ravel {

struct PrivateLogFile::State {
    std::filesystem::path path;
    std::mutex mutex;
    UniqueFd fd;
};

bool PrivateLogFile::prepare_directory(std::filesystem::path const& dir) {
    return ensure_private_directory(dir).has_value();
}

std::optional<PrivateLogFile> PrivateLogFile::open(std::filesystem::path const& path) {
    auto fd = open_cloexec(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd || ::fchmod(fd->get(), 0600) != 0) return std::nullopt;
    auto state = std::make_shared<State>();
    state->path = path;
    state->fd = std::move(*fd);
    return PrivateLogFile(std::move(state));
}

std::filesystem::path const& PrivateLogFile::path() const { return state_->path; }

void PrivateLogFile::append(std::string_view record) const {
    std::lock_guard lock(state_->mutex);
    (void)write_all_bytes(state_->fd.get(), record);
}

}  // namespace ravel
