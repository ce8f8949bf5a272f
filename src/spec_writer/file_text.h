// Whole-file reads and writes of the spec writer, failing with the system's
// error text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ravel::spec_writer {

/// The most a spec reader takes of a file it reads whole.
inline constexpr std::size_t kMaxWholeFileBytes = 2 * 1024 * 1024;

/// The bytes of the regular file at path, never waited on; a folder, any
/// other file that is not regular (a pipe, a device), one larger than
/// kMaxWholeFileBytes or an unreadable file fails.
std::expected<std::string, std::string> read_file_bytes(std::filesystem::path const& path);
/// At most max_bytes from the start of the open file fd; the errno of a
/// failed read.
std::expected<std::string, int> read_head(int fd, std::size_t max_bytes);
/// At most max_bytes from the start of the file; an unreadable file fails.
std::expected<std::string, std::string> read_file_head(std::filesystem::path const& path, std::size_t max_bytes);
/// The file's text, read as read_file_bytes reads it; bytes that are not
/// UTF-8 fail.
std::expected<std::string, std::string> read_file_text(std::filesystem::path const& path);
/// Replaces the file by text, whole or not at all: a temporary beside it,
/// flushed and renamed over it (a link at path is replaced, not followed),
/// so a crash or a full disk leaves the old file. An existing file keeps its
/// permission bits; a new one gets 0644. Temporaries of earlier writes into
/// the folder whose writer is gone are removed first. before_rename runs
/// once the temporary is whole, right before the rename.
std::expected<void, std::string> replace_file_text(std::filesystem::path const& path, std::string_view text,
                                                   std::function<void()> const& before_rename = {});

}  // namespace ravel::spec_writer
