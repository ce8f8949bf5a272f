// The private copy of a repository's index a read runs on where git would
// write the index back even with its optional locks off: "write-tree" (it
// stores the tree cache it computed), a "diff" against the working tree (it
// writes refreshed stat data under the index's lock) and "describe --dirty".
// git reads the copy as it would the index (the same bytes, and the index's
// own times, which git's racy-clean rule reads) and writes only the copy, in a
// 0700 folder of its own (private_index.h): the user's index and its lock are
// never touched, so the user's "git add" never meets a lock of ours and a read
// answers while the user's "git commit -a" holds the lock with its editor
// open. The copy goes with its folder once the run has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/private_index.h"

namespace ravel::git {

/// A private copy of the index file at index: its bytes and times (no file
/// where there is no index, which git reads as an empty index); the error
/// says why it could not be made. The index is opened without waiting (a
/// pipe there is refused) and read as a regular file.
std::expected<PrivateIndexFile, std::string> copy_index_for_read(std::filesystem::path const& index);

}  // namespace ravel::git
