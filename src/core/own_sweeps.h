// Sweeps of the application's own folders. A sweep looks at the names of a
// folder it holds open (DirHandle) and tells them apart: the application's
// own entries (core/own_files: a regular file of the user's with one name,
// and where the sweep takes them a folder of the user's), which it may
// remove, and anything else standing there (a link, dangling or not, a
// second name of a file unless the listing takes those as its own, another
// user's entry, a socket, a pipe, a device, a folder where only files are
// its own), which it leaves where it stands, never counts among what it
// keeps and names in its log. Every step goes
// through the folder's descriptor, never through a path a link can redirect.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dir_handle.h"

namespace ravel {

/// What a sweep takes for its own among the names it looks at.
enum class OwnKinds {
    Files,            ///< own files only
    FilesAndFolders,  ///< own files and own folders (removed with everything below them)
};

/// An own entry a sweep found: its name and what stood there (links not followed).
struct OwnEntry {
    std::string name;
    struct ::stat st {};
};

/// A name a sweep leaves, and why what stands there is none of its own.
struct LeftEntry {
    std::string name;  ///< for remove_own_tree, the path below the folder it was given
    std::string why;   ///< as not_an_own_file or not_an_own_folder says it
};

/// The names a sweep looks at, told apart; a name gone since the listing is in neither.
struct SweepListing {
    std::vector<OwnEntry> own;
    std::vector<LeftEntry> left;
};

/// What a listing makes of a file of the user's that has another name too.
enum class SecondNames {
    Left,  ///< none of its own: a sweep leaves it
    Own,   ///< its own, as a read takes it (the records it reads back); its removal takes this name alone
};

/// Lists dir and tells apart the names for which wanted is true.
FsResult<SweepListing> list_for_sweep(DirHandle const& dir, std::function<bool(std::string_view)> const& wanted,
                                      OwnKinds kinds = OwnKinds::Files, SecondNames second_names = SecondNames::Left);

/// Removes entry from dir while the same entry still stands there and is
/// still the application's own (a folder with everything below it, never
/// through a link; a file with another name too loses this name alone, the
/// other keeping its file): true when it went, false when its name is gone
/// or holds something else now, which stays.
FsResult<bool> remove_own_entry(DirHandle const& dir, OwnEntry const& entry);

/// What the removal of one own file by its name found.
struct OwnFileRemoval {
    bool removed = false;             ///< the own file went
    std::optional<std::string> left;  ///< why what stands there is none of its own; it stays
};

/// Removes the file name of dir while it is the application's own (as
/// remove_own_entry removes one, a file with another name too among them);
/// nothing standing there is success.
FsResult<OwnFileRemoval> remove_own_file(DirHandle const& dir, std::string const& name);

/// Removes name of parent with what it holds of the application's own: its
/// own files, and its own folders once they are empty. Anything else below it
/// stays, and so does every folder that holds such an entry; what stayed is
/// answered. Nothing standing at name is success.
FsResult<std::vector<LeftEntry>> remove_own_tree(DirHandle const& parent, std::string const& name);

}  // namespace ravel
