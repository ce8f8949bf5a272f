// Keeping what the application stores private to its user: a folder made
// 0700 and, below it, the group and other permission bits taken off every
// folder and regular file of the user's, never through a symbolic link and
// never on a file that has another name too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

/// An entry the tightening leaves as it is, not being the application's
/// alone, and why.
struct LeftAsItIs {
    std::filesystem::path path;
    std::string why;  ///< "is a symbolic link", "has another name too", "is not the user's own", …
};

/// What tighten_private_tree did: how many modes it changed, what it could
/// not change, and what it left as it is on purpose.
struct PrivateTreeReport {
    std::size_t tightened = 0;
    std::vector<std::string> problems;  ///< "path: reason", the first few only
    std::vector<LeftAsItIs> left;       ///< the first few only
};

/// Creates dir when missing (as create_private_directory) and sets its mode
/// to 0700 exactly, whatever the umask and however it was made. A dir that
/// is itself a symbolic link, or is not the user's own, is left as it is
/// and refused.
Result<void> ensure_private_directory(std::filesystem::path const& dir);

/// Sets dir (which must exist; the links on the way to it are followed, but
/// it may not be one itself) to 0700 and takes the group and other bits off
/// the entries below it: only the named entries of dir when `only` is given
/// (single names; a folder among them is walked whole), else all of them.
/// What is not the application's alone is left as it is and reported: dir
/// itself when it is a link (nothing below it is looked at), a link below it
/// (never followed), a file with another name too, another user's entry, a
/// device, pipe or socket. The walk is bounded in depth and entries.
PrivateTreeReport tighten_private_tree(std::filesystem::path const& dir, std::span<std::string_view const> only = {});

}  // namespace ravel
