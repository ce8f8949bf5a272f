// The cabinet's own folders, reached from its root one name at a time without
// following a symbolic link: every writer of the studio goes through here, so
// a link planted below the root (by a restored backup or another program)
// never leads a write out of the cabinet.
//
// Every file the studio writes is made exclusively under a temporary name
// (core's temporary_name_for, naming this process) beside its target and
// renamed into place, so a full disk or a kill leaves the old file; a link
// where a file or folder is written fails the write. Each write into a folder
// of the cabinet first sweeps the temporaries a killed write left there, so a
// cabinet the settings do not name (no start settles it) is cleaned as it is
// written. The cabinet root itself is the user's choice and is followed, as
// is the destination of a client export.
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
