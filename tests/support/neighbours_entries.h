// What a neighbour (another local user sharing a folder anyone may write,
// such as the system temporary folder) may plant at a name the application
// would use there for a folder of its own: links to a folder or a file of the
// user's, a dangling link, the neighbour's own folder open to all, a file, a
// named pipe. Each stays as planted and leads to nothing that changes, for
// the tests of the folders the application keeps at such names.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/other_owner.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// One entry a neighbour plants.
struct NeighboursEntry {
    char const* name;
    /// Puts it at `at`: users_folder is a folder of the user's elsewhere,
    /// users_file a file of the user's, and nothing may ever be made at
    /// `made_by_a_link`. False where this process may not give entries away.
    bool (*plant)(std::filesystem::path const& at, std::filesystem::path const& users_folder,
                  std::filesystem::path const& users_file, std::filesystem::path const& made_by_a_link);
    char const* why;  ///< the words a refusal names it with
};

namespace neighbours_detail {
inline bool give_away(std::filesystem::path const& at) {
    return ::geteuid() != kOtherOwner && ::lchown(at.c_str(), kOtherOwner, kOtherOwner) == 0;
}
}  // namespace neighbours_detail

inline constexpr NeighboursEntry kNeighboursEntries[] = {
    {"the neighbour's link to a folder of the user's",
     [](auto const& at, auto const& users_folder, auto const&, auto const&) {
         std::filesystem::create_directory_symlink(users_folder, at);
         return neighbours_detail::give_away(at);
     },
     "is a symbolic link"},
    {"the neighbour's link to a file of the user's",
     [](auto const& at, auto const&, auto const& users_file, auto const&) {
         std::filesystem::create_symlink(users_file, at);
         return neighbours_detail::give_away(at);
     },
     "is a symbolic link"},
    {"the neighbour's dangling link",
     [](auto const& at, auto const&, auto const&, auto const& made_by_a_link) {
         std::filesystem::create_directory_symlink(made_by_a_link, at);
         return neighbours_detail::give_away(at);
     },
     "is a symbolic link"},
    {"the neighbour's folder open to all",
     [](auto const& at, auto const&, auto const&, auto const&) {
         std::filesystem::create_directory(at);
         ::chmod(at.c_str(), 0777);
         return neighbours_detail::give_away(at);
     },
     "is not the user's own"},
    {"the neighbour's file",
     [](auto const& at, auto const&, auto const&, auto const&) {
         write_text(at, "the neighbour's text\n");
         ::chmod(at.c_str(), 0666);
         return neighbours_detail::give_away(at);
     },
     "is not a folder"},
    {"the neighbour's named pipe",
     [](auto const& at, auto const&, auto const&, auto const&) {
         return ::mkfifo(at.c_str(), 0666) == 0 && ::chmod(at.c_str(), 0666) == 0 && neighbours_detail::give_away(at);
     },
     "is not a folder"},
};

}  // namespace ravel::test
