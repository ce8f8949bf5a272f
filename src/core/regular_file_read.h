// Bounded reads of a file that anyone may have put in place, such as a
// repository's files: only a regular file is read, a named pipe is never
// waited on, and no more than a bound is read, so a sparse file of any size
// or a link to a device costs no more than the bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"

namespace ravel {

/// Opens the regular file at path for reading, close-on-exec and without
/// waiting on a named pipe; a folder fails with EISDIR, any other file that
/// is not regular (a device, a pipe, a socket) fails as well.
Result<UniqueFd> open_regular_file(std::filesystem::path const& path);

/// At most the first max_bytes of the regular file at path.
Result<std::string> read_regular_file_head(std::filesystem::path const& path, std::size_t max_bytes);

/// The whole regular file at path when it holds at most max_bytes; a larger
/// one fails (EFBIG) once one byte past the bound is read.
Result<std::string> read_regular_file_within(std::filesystem::path const& path, std::size_t max_bytes);

}  // namespace ravel
