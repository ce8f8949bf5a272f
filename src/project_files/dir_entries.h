// A folder's entries read whole, each with its type as the entry itself has
// it (a symbolic link is a link, never its target).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ravel::project_files {

/// The kind of an entry, read without following links.
enum class EntryKind { Directory, Regular, Symlink, Other, Unknown };

/// One entry: its raw name bytes and kind (Unknown when the type could not
/// be read; errno_value then holds why).
struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::Unknown;
    int errno_value = 0;
};

/// Why a folder could not be read: it could not be opened, or fetching an
/// entry failed.
struct DirReadError {
    enum class Stage { Open, Entry } stage = Stage::Open;
    int errno_value = 0;
};

/// Every entry of dir but "." and "..", in the order the file system gives.
/// With skip_unreadable an entry fetch that fails ends the listing with what
/// was read instead of an error.
std::expected<std::vector<DirEntry>, DirReadError> read_dir_entries(std::filesystem::path const& dir,
                                                                   bool skip_unreadable = false);

}  // namespace ravel::project_files
