// A private index file for git: reached by git through its path, in a folder
// of its own that no other user can rename, replace or plant anything in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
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
    /// A new one, in a folder proven to have room for `room` bytes (what git
    /// will write there: its index and the lock it writes the next one in),
    /// else in the data folder's stand-in; the error says why its folder
    /// could not be made.
    static std::expected<PrivateIndexFile, std::string> make(std::string_view purpose, std::uint64_t room);
    /// A new one whose index `seed` writes (through the folder held) before
    /// it is handed on; a folder that has no room for it goes, and the data
    /// folder's stands in.
    static std::expected<PrivateIndexFile, std::string> make_seeded(
        std::string_view purpose, std::function<FsResult<void>(DirHandle const& folder, std::string const& name)> const& seed);

    TemporaryFolder folder;      ///< the index's own folder
    std::filesystem::path path;  ///< the index in it, made by whoever writes it first
};

/// The room git needs to write an index of `size` bytes twice over (the
/// index and the lock it writes the next one in), with a margin for what it
/// adds.
std::uint64_t room_for_index(std::uint64_t size);

/// The same for an index like the one at `like` (a small index's where there
/// is none there).
std::uint64_t room_for_index_like(std::filesystem::path const& like);

/// The room for an index like the checkout's own (found as git finds it,
/// without running git).
std::uint64_t room_for_index_of(std::filesystem::path const& checkout);

}  // namespace ravel::git
