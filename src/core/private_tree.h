// Keeping what the application stores private to its user: a folder made
// 0700 and, below it, the group and other permission bits taken off every
// folder and regular file, never through a symbolic link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

/// What tighten_private_tree did: how many modes it changed and what it could not change.
struct PrivateTreeReport {
    std::size_t tightened = 0;
    std::vector<std::string> problems;  ///< "path: reason", the first few only
};

/// Creates dir when missing (as create_private_directory) and sets its mode
/// to 0700 exactly, whatever the umask and however it was made.
Result<void> ensure_private_directory(std::filesystem::path const& dir);

/// Sets dir (which must exist; a link naming it is followed) to 0700 and
/// takes the group and other bits off the entries below it: only the named
/// entries of dir when `only` is given (single names; a folder among them is
/// walked whole), else all of them. Links, devices, pipes and sockets are left
/// as they are and never followed; the walk is bounded in depth and entries.
PrivateTreeReport tighten_private_tree(std::filesystem::path const& dir, std::span<std::string_view const> only = {});

}  // namespace ravel
