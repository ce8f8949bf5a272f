// mode_of: the permission bits of a path itself (a link's own, not its
// target's), for tests that check what a file or folder was created with.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace ravel::test {

/// The permission bits of `path` itself; none when it is missing.
inline std::optional<mode_t> mode_of(std::filesystem::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

}  // namespace ravel::test
