// ZIP archives in memory: the entries of a Word package, read and written
// through libzip (stored and deflated entries, no directory entries). A
// package is read from its file, never whole into memory, and its bytes are
// counted as they are inflated; read_docx is the only place that unpacks a
// ZIP. A package is built in memory and written through the folder's handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"

namespace ravel {
class DirHandle;
}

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

/// Whether write_docx replaces a file already at its target or leaves it and fails.
enum class ExistingTarget { Replace, Keep };

/// Writes the entries to a hidden temporary sibling, then renames it over path;
/// the parent folder (created when missing) is opened as the system resolves it.
Outcome<void> write_docx(std::filesystem::path const& path, std::vector<ZipEntry> const& entries);

/// Writes the entries as name in folder, through a hidden temporary sibling
/// created exclusively there (core's temporary naming) and renamed into place; a link at name is never written through. With
/// ExistingTarget::Keep anything standing at name stays and the write fails.
Outcome<void> write_docx(DirHandle const& folder, std::string_view name, std::vector<ZipEntry> const& entries,
                         ExistingTarget existing = ExistingTarget::Replace);

}  // namespace ravel::practice
