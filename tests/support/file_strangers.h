// What may stand at the name of one of the application's own files without
// being one of its own, for the tests of the reads that must not read it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace ravel::test
