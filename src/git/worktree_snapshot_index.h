// The repository's index file as a look at the working tree reads it (its
// bytes, compared with an earlier look's without a second copy, and its parsed
// entries; an index file with the same bytes as the earlier look's is not
// parsed again), and the private index files a snapshot writes.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "git/index_paths.h"
#include "git/private_index.h"

namespace ravel::git {

// The repository's index file: its bytes (none when there is no file) and
// its modification time.
struct IndexFileRead {
    std::optional<std::string> bytes;
    timespec mtime{};
};

// The repository's index as one look read it.
struct IndexState {
    IndexFileRead file;
    IndexContents contents;
    std::string digest;
};

namespace snapshot_parts {

/// A new private index file (git/private_index: in a private folder of its
/// own with room for `room` bytes, removed with it when the snapshot is
/// done); nothing when its folder cannot be made or its path is not valid
/// UTF-8.
std::optional<PrivateIndexFile> make_private_index(std::uint64_t room);

/// Copies the repository's index beside the private one with its timestamps,
/// so the private index can keep the stat data of unchanged entries.
bool seed_private_index(std::string const& bytes, timespec mtime, std::filesystem::path const& private_index);

// The repository's index file read, beside the bytes a read before found
// when known is given (an empty optional there: there was no file): same,
// and the bytes not kept, when it holds exactly those. Nothing when it
// cannot be read.
struct IndexFileAgain {
    IndexFileRead file;  ///< its bytes unless same
    bool same = false;
};

/// The repository's index file read beside what an earlier read found
/// (known; none: nothing known, an empty optional: there was no file).
std::optional<IndexFileAgain> read_index_file_against(std::filesystem::path const& path,
                                                      std::optional<std::string> const* known);
/// The repository's index file, read: nothing when it cannot be read.
std::optional<IndexFileRead> read_index_file(std::filesystem::path const& path);
/// SHA-256 over what each entry records, its stat data left out.
std::string entries_digest(IndexContents const& contents);
/// The state of an index file read; nothing when the index is not plain.
std::optional<IndexState> plain_index_state(IndexFileRead file);
/// A read index file's state, known's where the file holds its bytes.
std::shared_ptr<IndexState const> index_state_of(IndexFileAgain file, std::shared_ptr<IndexState const> const& known);
/// The index file read again beside a state read before (none: nothing known).
std::optional<IndexFileAgain> read_index_again(std::filesystem::path const& path,
                                               std::shared_ptr<IndexState const> const& known);

}  // namespace snapshot_parts
}  // namespace ravel::git
