// The cabinet's own folders, reached from its root one name at a time without
// following a symbolic link: every writer of the studio goes through here, so
// a link planted below the root (by a restored backup or another program)
// never leads a write out of the cabinet.
#pragma once

#include <filesystem>
#include <optional>

#include "core/dir_handle.h"

namespace ravel::practice {

/// The folder at relative below the cabinet root; with Missing::Create the
/// root and the missing folders are created. The root itself is the user's
/// choice and is opened (and made) as the system resolves it.
FsResult<DirHandle> cabinet_folder(std::filesystem::path const& root, std::filesystem::path const& relative,
                                   Missing missing = Missing::Fail);

/// The part of path below root (as written, compared component by
/// component); none when path is root itself or lies elsewhere.
std::optional<std::filesystem::path> below_root(std::filesystem::path const& root, std::filesystem::path const& path);

}  // namespace ravel::practice
