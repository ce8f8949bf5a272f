#include "git/read_index_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/lines_and_reads.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel::git {

std::expected<PrivateIndexFile, std::string> copy_index_for_read(std::filesystem::path const& index) {
    auto failed = [&](std::string const& why) {
        return std::unexpected(fmt::format("couldn't copy the index {} for a read: {}", path_text(index), why));
    };
    // The index as git would read it (a link followed), never waited on.
    UniqueFd src(::open(index.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::optional<std::string> bytes;
    struct stat st {};
    if (!src.valid()) {
        if (errno != ENOENT) return failed(os_error_text(errno));
    } else {
        if (::fstat(src.get(), &st) != 0) return failed(os_error_text(errno));
        if (!S_ISREG(st.st_mode)) return failed("it is not a regular file");
        auto read = read_to_end(src.get());
        if (!read) return failed(os_error_text(read.error()));
        bytes = std::move(*read);
    }
    // Made where there is room for it: where the system's temporaries folder
    // has none, the data folder's stands in; where neither has, the read
    // answers so, and git never runs on the index itself.
    auto copy = PrivateIndexFile::make_seeded("read", [&](DirHandle const& folder, std::string const& name) -> FsResult<void> {
        if (!bytes) return {};
        // A folder that shows too little room is passed over before a byte
        // of the copy is written there.
        struct statvfs room {};
        if (::fstatvfs(folder.fd(), &room) == 0 &&
            static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < bytes->size())
            return std::unexpected(FsError::system(ENOSPC, folder.path()));
        if (auto written = folder.write_new_file(name, *bytes, 0600); !written) return written;
        timespec const times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(folder.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(FsError::system(errno, folder.path() / name));
        return {};
    });
    if (!copy) return failed(copy.error());
    return std::move(*copy);
}

}  // namespace ravel::git
