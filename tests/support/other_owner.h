// A folder given to another user, for the tests of a repository git refuses
// for its ownership (they run as a user who may change owners, else skip).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace ravel::test {

/// The user the folders are given to: nobody.
inline constexpr uid_t kOtherOwner = 65534;

/// Gives the folder and everything in it to kOtherOwner; false when this
/// process may not.
inline bool give_to_another_user(std::filesystem::path const& root) {
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), kOtherOwner, kOtherOwner) != 0) return false;
    return ::lchown(root.c_str(), kOtherOwner, kOtherOwner) == 0;
}

/// Whether any file under root belongs to this process's user.
inline bool holds_files_of_mine(std::filesystem::path const& root) {
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == ::geteuid()) return true;
    }
    return false;
}

}  // namespace ravel::test
