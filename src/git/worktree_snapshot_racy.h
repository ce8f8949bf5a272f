// Whether a file is still the one an index entry records: git's test of its
// stat data with the racy-clean rule, and the second reading of its bytes
// where the stat data cannot tell.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <optional>
#include <string>

#include "git/index_paths.h"

namespace ravel::git::snapshot_parts {

// Files larger than this are left to git.
constexpr std::size_t kMaxBlobInProcess = std::size_t{64} << 20;

/// Whether a file with stat data st is of the kind an index entry records: a
/// regular file or a link (a submodule's commit is not in its stat data).
bool same_kind(struct stat const& st, IndexEntry const& e);
/// Whether a file with stat data st has the stat data an index entry records
/// for it: the same type, size, times, inode and owner.
bool has_recorded_stat(struct stat const& st, IndexEntry const& e);
/// git's own test that a file is unchanged: it has the recorded stat data,
/// and was not changed at or after index_time.
bool matches_recorded_stat_of(struct stat const& st, IndexEntry const& e, timespec const& index_time);
/// Whether a file's stat data st is was (the same file, type, size, times
/// and owner), and was's times were certainly stamped before moment.
bool same_stat_before(struct stat const& st, struct stat const& was, timespec const& moment);
/// The bytes of an open file when it holds exactly size of them.
std::optional<std::string> bytes_of_size(int fd, std::size_t size);
/// The text of the link name in folder (AT_FDCWD: name is a path) when it is
/// exactly size bytes long.
std::optional<std::string> link_of_size(int folder, char const* name, std::size_t size);
/// Whether the file name in folder, with the stat data recorded when it was
/// taken, still holds the bytes taken.
bool holds_taken_bytes(int folder, char const* name, struct stat const& st, IndexEntry const& taken);

}  // namespace ravel::git::snapshot_parts
