// Single-entry operations of the file explorer and the editor on full paths:
// create, duplicate, delete, rename, write and read a file or folder, and the
// check before a path is handed to the desktop. None keeps state; the
// writing ones run while the caller holds the repository mutation guard.
// A write into a folder first sweeps the temporaries a killed earlier write
// left there (only the application's own, whose maker is gone).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ravel::project_files {

/// The largest file read_file_content answers.
inline constexpr std::uint64_t kMaxReadableFileBytes = 1048576;

/// Creates the folder with its missing ancestors; refuses an existing path.
std::expected<void, std::string> create_directory_inner(std::string const& dir_path);
/// Creates an empty file (and missing parent folders); refuses an existing
/// path, also one that appears after the check.
std::expected<void, std::string> create_file_inner(std::string const& file_path);
/// Copies a file beside itself under the first free " copy" name, whole or
/// not at all (a name taken meanwhile is passed over); the new path.
std::expected<std::string, std::string> duplicate_file_inner(std::string const& file_path);
/// Removes a file, a folder with its content, or a symbolic link as the link
/// itself (its target is never touched).
std::expected<void, std::string> delete_file_inner(std::string const& file_path);
/// Renames or moves an entry (a symbolic link as the link itself); an
/// existing destination is never replaced.
std::expected<void, std::string> rename_file_inner(std::string const& old_path, std::string const& new_path);
/// Replaces the file by content whole or not at all (a failed write, a full
/// disk included, leaves the old file), creating it and its parent folders. A
/// link is written through to its target; the file keeps its mode.
std::expected<void, std::string> write_file_content_inner(std::string const& file_path, std::string const& content);
/// The UTF-8 text of a regular file of at most 1 MiB.
std::expected<std::string, std::string> read_file_content(std::string const& file_path);
/// Nothing when the path can be handed to the desktop (no NUL, exists).
std::expected<void, std::string> validate_openable_path(std::string const& file_path);

}  // namespace ravel::project_files
