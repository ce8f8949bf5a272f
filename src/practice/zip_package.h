// ZIP archives in memory: the entries of a Word package, read and written
// through libzip (stored and deflated entries, no directory entries).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "practice/json_files.h"

namespace ravel::practice {

/// One file of an archive: its name ("/" separators), bytes, and whether it
/// was stored uncompressed.
struct ZipEntry {
    std::string name;
    std::string bytes;
    bool stored = false;
};

/// Every file entry of the archive at path, in archive order.
Outcome<std::vector<ZipEntry>> read_docx(std::filesystem::path const& path);

/// Writes the entries to a ".docx.tmp" sibling, then renames it over path.
Outcome<void> write_docx(std::filesystem::path const& path, std::vector<ZipEntry> const& entries);

/// Writes the entries as a new archive at path (created or truncated); the
/// error texts are the caller's: add, write and finish.
struct ZipWriteTexts {
    std::string_view add;     ///< "{name}: {error}" template for starting an entry
    std::string_view finish;  ///< "{path}: {error}" template for closing the archive
};
Outcome<void> write_zip_file(std::filesystem::path const& path, std::vector<ZipEntry> const& entries,
                             ZipWriteTexts const& texts);

}  // namespace ravel::practice
