// Moving one entry of a folder to a name where nothing stands, and exchanging
// two entries, on every file system git works on. Where the file system has
// renameat2's RENAME_NOREPLACE, that; where it has hard links but no rename
// flags (NFS, 9p), an exclusive hard link and the old name removed; where it
// has neither (rclone, s3fs, sshfs without its link extension), and only when
// the caller allows it, a plain rename once the name was found free, as git
// itself writes files there: the caller then holds the lock git honours for
// the place (the index's), so no git command races the move. The system calls
// whose answers differ between file systems go through FsCalls, so a test can
// answer as such a file system does.
#pragma once

#include <string>
#include <string_view>

#include "core/dir_handle.h"

namespace ravel {

/// One entry reached through its folder.
struct EntryPlace {
    DirHandle const& dir;
    std::string name;
};

/// The system calls a move goes through (the system's own by default).
struct FsCalls {
    int (*renameat2)(int old_dir, char const* old_name, int new_dir, char const* new_name, unsigned flags);
    int (*linkat)(int old_dir, char const* old_name, int new_dir, char const* new_name, int flags);
};

/// The system's own calls.
FsCalls const& system_fs_calls();

/// How a move to a free name was made.
enum class MoveMethod {
    NoReplaceRename,  ///< renameat2 with RENAME_NOREPLACE
    HardLink,         ///< an exclusive hard link, then the old name removed
    CheckedRename,    ///< a plain rename after the name was found free
};

/// How far a move may fall back where the file system lacks the exclusive
/// primitives.
enum class FreeNameCheck {
    Exclusive,  ///< only an exclusive move; a file system with neither answers EOPNOTSUPP
    UnderLock,  ///< a checked rename too: the caller holds the lock git honours there
};

/// What a fallback used, for an answer's raw text ("" for the exclusive rename).
std::string_view move_method_note(MoveMethod method);

/// Moves from to to only while nothing stands at to (EEXIST otherwise, from
/// left as it was). A hard link whose old name cannot be removed is undone.
FsResult<MoveMethod> move_to_free_name(EntryPlace const& from, EntryPlace const& to, FreeNameCheck check,
                                       FsCalls const& calls = system_fs_calls());

/// Exchanges two entries in one step (renameat2 RENAME_EXCHANGE). A file
/// system without it answers EINVAL or ENOSYS: see exchange_unsupported.
FsResult<void> exchange_entries(EntryPlace const& a, EntryPlace const& b, FsCalls const& calls = system_fs_calls());

/// Whether an error of a rename with flags means the file system has no such
/// flag.
bool rename_flag_unsupported(FsError const& error);

/// Whether two places name one file (a hard link a move cut short left).
bool same_entry(EntryPlace const& a, EntryPlace const& b);

}  // namespace ravel
