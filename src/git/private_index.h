// A private index file for git: reached by git through its path, in a folder
// of its own that no other user can rename, replace or plant anything in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/temporary_files.h"

namespace ravel::git {

/// A private index file git is handed by its path: "index" in a 0700 folder
/// of its own made in the temporaries folder (core's
/// make_private_scratch_folder, at
/// temporary_name_for("ravelthorn-{purpose}.index")), where no other user
/// can rename, replace or plant anything, so git reads only what the
/// application put there. The folder goes, with the index and any lock git
/// left beside it, when this is dropped; one a crash leaves is swept at the
/// next start.
struct PrivateIndexFile {
    /// A new one; the error says why its folder could not be made.
    static std::expected<PrivateIndexFile, std::string> make(std::string_view purpose);

    TemporaryFolder folder;      ///< the index's own folder
    std::filesystem::path path;  ///< the index in it, made by whoever writes it first
};

}  // namespace ravel::git
