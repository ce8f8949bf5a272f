// What may stand at the name of one of the application's own files without
// being one of its own, for the tests of the reads that must not read it,
// and of the writes that must move it aside whole.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/other_owner.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// One stranger at an own file's name.
struct FileStranger {
    char const* name;
    /// Puts it at `at`; outside is a file of the user's elsewhere that a link
    /// or a second name names. False where this process cannot.
    bool (*plant)(std::filesystem::path const& at, std::filesystem::path const& outside);
    char const* why;  ///< as not_an_own_file says it
};

inline constexpr FileStranger kFileStrangers[] = {
    {"a named pipe no one writes to",
     [](std::filesystem::path const& at, std::filesystem::path const&) { return ::mkfifo(at.c_str(), 0600) == 0; },
     "is not a regular file"},
    {"a link to a file outside",
     [](std::filesystem::path const& at, std::filesystem::path const& outside) {
         std::filesystem::create_symlink(outside, at);
         return true;
     },
     "is a symbolic link"},
    {"a second name of a file outside",
     [](std::filesystem::path const& at, std::filesystem::path const& outside) {
         std::filesystem::create_hard_link(outside, at);
         return true;
     },
     "has another name too"},
    {"a folder",
     [](std::filesystem::path const& at, std::filesystem::path const&) {
         write_text(at / "kept.txt", "kept\n");
         return true;
     },
     "is not a regular file"},
    {"another user's file",
     [](std::filesystem::path const& at, std::filesystem::path const&) {
         write_text(at, "another user's text\n");
         return ::geteuid() != kOtherOwner && ::chown(at.c_str(), kOtherOwner, kOtherOwner) == 0;
     },
     "is not the user's own"},
};

/// Where a dangling link of kMoreFileStrangers points, beside the file
/// outside: nothing may be made there.
inline std::filesystem::path dangling_target(std::filesystem::path const& outside) {
    return outside.parent_path() / "made-through-a-link";
}

/// The folder of the user's, beside the file outside, that a link of
/// kMoreFileStrangers names; it holds "kept.txt" alone.
inline std::filesystem::path linked_folder(std::filesystem::path const& outside) {
    return outside.parent_path() / "users-folder";
}

/// More strangers at an own file's name: a link that leads nowhere (a write
/// through it would make a file outside) and a link to a folder of the user's.
inline constexpr FileStranger kMoreFileStrangers[] = {
    {"a dangling link",
     [](std::filesystem::path const& at, std::filesystem::path const& outside) {
         std::filesystem::create_symlink(dangling_target(outside), at);
         return true;
     },
     "is a symbolic link"},
    {"a link to a folder of the user's outside",
     [](std::filesystem::path const& at, std::filesystem::path const& outside) {
         write_text(linked_folder(outside) / "kept.txt", "kept\n");
         std::filesystem::create_directory_symlink(linked_folder(outside), at);
         return true;
     },
     "is a symbolic link"},
};

/// Whether c plants a second name of the file outside. Such a file is no
/// stranger to the application's own files (the user's hard-link copy of a
/// folder leaves every file so): they read it as it is, replace it whole or
/// remove its name alone, and write in place only once it is taken into a
/// file of their own, the file outside keeping its text. It stays one to
/// what changes a file itself (its mode, a sweep) or leaves it in a folder
/// others share.
inline bool is_second_name(FileStranger const& c) { return std::string_view(c.why) == "has another name too"; }

/// kFileStrangers and kMoreFileStrangers.
inline std::vector<FileStranger> every_file_stranger() {
    std::vector<FileStranger> out(std::begin(kFileStrangers), std::end(kFileStrangers));
    out.insert(out.end(), std::begin(kMoreFileStrangers), std::end(kMoreFileStrangers));
    return out;
}

/// Whether nothing was made through a stranger of kMoreFileStrangers planted
/// for the file outside: nothing at the dangling link's target, and the
/// linked folder, where there is one, holding "kept.txt" alone, unchanged.
inline bool nothing_made_outside(std::filesystem::path const& outside) {
    if (std::filesystem::exists(std::filesystem::symlink_status(dangling_target(outside)))) return false;
    auto const folder = linked_folder(outside);
    if (!std::filesystem::exists(folder)) return true;
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names == std::vector<std::string>{"kept.txt"} && read_text(folder / "kept.txt") == "kept\n";
}

/// How many entries stand beside the file outside, other than the folder of
/// the user's a link of kMoreFileStrangers names: none, when nothing was
/// made there through a stranger.
inline std::size_t made_beside(std::filesystem::path const& outside) {
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(outside.parent_path()))
        if (entry.path() != outside && entry.path() != linked_folder(outside)) ++count;
    return count;
}

/// The entries beside `at` that what stood there was moved aside to
/// ("{name}.moved-aside-{unix ms}"), in no particular order.
inline std::vector<std::filesystem::path> moved_aside_from(std::filesystem::path const& at) {
    std::vector<std::filesystem::path> out;
    std::string const prefix = at.filename().string() + ".moved-aside-";
    for (auto const& entry : std::filesystem::directory_iterator(at.parent_path()))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
}

/// Whether the entry at path is the one planted, as lstat saw it then, whole:
/// the same inode, kind, mode, owner and number of names.
inline bool is_planted_entry(struct ::stat const& planted, std::filesystem::path const& path) {
    struct ::stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == planted.st_dev && now.st_ino == planted.st_ino &&
           now.st_mode == planted.st_mode && now.st_uid == planted.st_uid && now.st_nlink == planted.st_nlink;
}

}  // namespace ravel::test
