// Moves a legacy data directory (an earlier identifier's) to the current one.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "core/dir_handle.h"
#include "core/result.h"

namespace ravel {

/// Copies what the folder from holds into the folder to, through both held
/// folders and never following a link: folders recursively, regular files
/// whole with their permission bits, symbolic links as links. The first
/// error (a pipe or a device among them, never waited on; a name already
/// taken in to) stops the copy.
Result<void> copy_dir_all(DirHandle const& from, DirHandle const& to);

/// Moves source to target when source is a directory and nothing exists at
/// target: a move to the free name, else a copy into a temporary sibling of
/// target that moves into place only once the whole copy succeeded and only
/// while nothing stands there (a failed copy is removed and the legacy
/// directory stays in use), then the source is removed through descriptors:
/// only the application's own entries go, and anything else there is left
/// and told. Every step below the two folders' parents goes through the
/// folder held.
/// Progress and warnings go to print (one line each).
void migrate_legacy_dir(std::filesystem::path const& source, std::filesystem::path const& target,
                        std::function<void(std::string const&)> const& print);

/// A former identifier's data folder and the name it moves to.
struct LegacyDataDirMove {
    std::filesystem::path source;
    std::filesystem::path target;
};

/// The release pair and then the ".dev" pair of the former and current
/// identifiers inside the per-user data directory.
std::array<LegacyDataDirMove, 2> legacy_data_dir_moves(std::filesystem::path const& user_data_dir);

/// Runs migrate_legacy_dir for each of legacy_data_dir_moves(user_data_dir).
void migrate_legacy_data_dirs(std::filesystem::path const& user_data_dir,
                              std::function<void(std::string const&)> const& print);

}  // namespace ravel
