// Moves a legacy data directory (an earlier identifier's) to the current one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace ravel {

/// Copies the tree at source to target (created with its missing parents):
/// directories recursively, regular files with their content and permission
/// bits, symbolic links as links. The first error stops the copy.
Result<void> copy_dir_all(std::filesystem::path const& source, std::filesystem::path const& target);

/// Moves source to target when source is a directory and nothing exists at
/// target: a rename, else a copy into a temporary sibling of target that is
/// renamed into place only once the whole copy succeeded (a failed copy is
/// removed and the legacy directory stays in use), then the source is removed.
/// Progress and warnings go to print (one line each).
void migrate_legacy_dir(std::filesystem::path const& source, std::filesystem::path const& target,
                        std::function<void(std::string const&)> const& print);

/// Runs migrate_legacy_dir for the release pair and then the ".dev" pair of
/// the former and current identifiers inside the per-user data directory.
void migrate_legacy_data_dirs(std::filesystem::path const& user_data_dir,
                              std::function<void(std::string const&)> const& print);

}  // namespace ravel
