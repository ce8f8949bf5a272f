// The folders a start writes, each judged before any of them is written: a
// start over another user's folder (a run as root over a user's), or one that
// would make its folder in another user's tree (a run as root with a user's
// HOME), changes nothing and stops.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"

namespace ravel {

/// One folder a start writes, and what its refusal calls it.
struct StartFolder {
    std::string_view what;  ///< "data directory", "log directory", ...
    std::filesystem::path path;
};

/// The folders a start with data_dir and the shell's env writes, in the order
/// they are judged: each former identifier's folder that stands, which the
/// start would move to its new name, and that name; the data folder; the log
/// folder; the folder of the window state; the folder of the worktrees'
/// lifecycle lock where it is the user's own place ($RAVELTHORN_HOME or the
/// home's ".ravelthorn"; with no home known it is a name in the shared
/// temporary folder, which the worktree sessions judge for themselves).
std::vector<StartFolder> start_folders(std::filesystem::path const& data_dir, ShellEnvironment const& env);

/// The FATAL line a start ends with, before it writes anything, for the first
/// of folders that is another user's than this process's: one that stands
/// (through a link too) and belongs to another user; one that is missing
/// where the folder it would be made in, the nearest of its parents that
/// stands, belongs to a user other than this process's and root (whose are
/// the folders above every user's tree). None when every one is this
/// process's user's, or missing in a folder of its own or of root's.
std::optional<std::string> another_users_folder(std::span<StartFolder const> folders);

}  // namespace ravel
