// ZIP archives in memory: the entries of a Word package, read and written
// through libzip (stored and deflated entries, no directory entries).
#pragma once

#include <cstdint>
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

/// The most a package read into memory may hold once unpacked: per entry
/// and in all. The defaults are far beyond any real Word template; the file
/// itself may not be larger than the package bound either.
struct ZipReadLimits {
    std::uint64_t entry_bytes = std::uint64_t{128} << 20;
    std::uint64_t package_bytes = std::uint64_t{256} << 20;
};

/// Every file entry of the archive at path, in archive order. Entries are
/// inflated against the limits, never against the sizes the archive claims;
/// an archive past them is refused with an error naming its path.
Outcome<std::vector<ZipEntry>> read_docx(std::filesystem::path const& path, ZipReadLimits const& limits = {});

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
