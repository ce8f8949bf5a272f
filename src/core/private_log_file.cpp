/*
 * Prepares a private folder, opens a record file in it and appends to that file: the handle from
 * prepare_directory is what open takes, and append writes through the descriptor open stored.
 */
#include "core/private_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "core/fd_lines.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel {

// Held by shared_ptr, so the descriptor stays open until the last copy of the PrivateLogFile is
// gone.
struct PrivateLogFile::State {
    std::filesystem::path path;
    std::mutex mutex;
    UniqueFd fd;
};

OwnResult<DirHandle> PrivateLogFile::prepare_directory(std::filesystem::path const& root, std::string_view name) {
    if (auto made = create_private_directory(root); !made)
        return std::unexpected(OwnEntryError{root, std::nullopt, made.error().text()});
    auto parent = DirHandle::open(root);
    if (!parent) return std::unexpected(OwnEntryError{root, std::nullopt, parent.error().text()});
    auto folder = TRY(open_own_folder(*parent, name, {.missing = Missing::Create, .stranger = Stranger::Leave}));
    return std::move(folder.dir);
}

OwnResult<PrivateLogFile> PrivateLogFile::open(DirHandle const& dir, std::string_view name) {
    // O_APPEND puts each write at the file's current end, so records another process added
    // meanwhile are not overwritten.
    auto file = TRY(open_own_file(dir, name, O_WRONLY | O_APPEND, {.missing = Missing::Create, .stranger = Stranger::Leave}));
    std::filesystem::path path = dir.path() / std::string(name);
    // A file an older build left open to others is the user's alone from now.
    if (::fchmod(file.fd.get(), 0600) != 0) return std::unexpected(OwnEntryError{path, std::nullopt, os_error_text(errno)});
    auto state = std::make_shared<State>();
    state->path = std::move(path);
    state->fd = std::move(file.fd);
    return PrivateLogFile(std::move(state));
}

std::filesystem::path const& PrivateLogFile::path() const { return state_->path; }

void PrivateLogFile::append(std::string_view record) const {
    // One record may take several writes; the lock keeps other threads' records out from between
    // them, but only among copies sharing this state.
    std::lock_guard lock(state_->mutex);
    (void)write_all_bytes(state_->fd.get(), record);
}

}  // namespace ravel
