// The application's own files and folders in the folders it keeps, reached
// one name at a time from a folder the caller holds, never through a
// symbolic link. What the application makes is made exclusively (O_CREAT |
// O_EXCL | O_NOFOLLOW), a file 0600 and a folder 0700 whatever the umask;
// what it finds is used only when it is a regular file (or a folder) of the
// user's. Anything else at the name (a link, dangling or not, a socket, a
// pipe, a device, another user's entry) is a stranger: moved aside or left
// as it is, never opened, written or changed, and the caller names it in its
// log. A file of the user's that has another name too (the user's hard-link
// copy of a folder, `cp -al`) is no stranger to a read, which cannot change
// the file the other name keeps: it is read as it is. No write goes through
// it: a file replaced whole takes the name with a new file of its own, and
// one written in place is first taken into an own copy, the other name
// keeping its file as it was.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/unique_fd.h"

namespace ravel {

/// Why the entry st describes (as lstat or fstat read it) is no file of the
/// application's own with no other name: "is a symbolic link", "is not a
/// regular file", "is not the user's own", "has another name too"; none when
/// it is one. What changes the file itself (its mode, a sweep) asks this.
std::optional<std::string> not_an_own_file(struct ::stat const& st);
/// As not_an_own_file, but a file with another name too is one: what reads
/// it, replaces it whole or removes its name asks this (none of them changes
/// the file the other name keeps).
std::optional<std::string> not_an_own_file_to_read(struct ::stat const& st);
/// Whether st describes an entry with another name too.
inline bool has_another_name(struct ::stat const& st) { return st.st_nlink > 1; }

/// What a log says after a file's path where it was taken into an own copy.
inline constexpr std::string_view kTakenIntoOwnCopy =
    "has another name too; its bytes were copied into a file of the application's own, which took its name, and the "
    "other name keeps its file as it was";
/// As not_an_own_file, for a folder: "is a symbolic link", "is not a
/// folder", "is not the user's own".
std::optional<std::string> not_an_own_folder(struct ::stat const& st);

/// What becomes of a stranger standing where an own entry is to be.
enum class Stranger {
    MoveAside,  ///< renamed to "{name}.moved-aside-{unix ms}" in its folder, and a new entry made
    Leave,      ///< left as it is; the open fails
};

/// How an own entry is opened.
struct OwnEntryOptions {
    Missing missing = Missing::Create;  ///< made when missing, or ENOENT
    Stranger stranger = Stranger::Leave;
    bool keep_mode = false;  ///< a folder that stands keeps its mode (a new one is made 0700 all the same)
};

/// A stranger moved aside to make room for a new own entry.
struct MovedAside {
    std::filesystem::path from;  ///< where it stood
    std::filesystem::path to;    ///< where it is now
    std::string why;             ///< as not_an_own_file says it
};

/// Moves what stands at name in dir to a free "{name}.moved-aside-{unix ms}"
/// beside it (where that is taken, the first free of "…-{unix ms}-1",
/// "…-2" and on, so a name is found however many stand there), why kept for
/// the caller's log: exclusively where the file system can, else by a rename
/// once the name was found free (FreeNameCheck::UnderLock); the text of the
/// failure otherwise. A stranger met under a temporary name is moved aside as
/// the name it came from: shown_as, when given, takes name's place in the new
/// name and in `from`.
std::expected<MovedAside, std::string> move_aside(DirHandle const& dir, std::string const& name, std::string why,
                                                  std::string_view shown_as = {});

/// Why an own entry could not be had.
struct OwnEntryError {
    std::filesystem::path path;
    /// What stood there, when it was a stranger: why it is none of the
    /// application's (it was left where it stood).
    std::optional<std::string> stranger;
    /// The system's text of the step that failed (the move aside of a
    /// stranger among them); empty for a stranger left as Stranger::Leave asks.
    std::string system;
    /// The errno of the system's step that failed; 0 for a stranger.
    int code = 0;

    /// "{path} {stranger}", with "; it could not be moved aside ({system})"
    /// where a move failed; for a failure of the system, its text alone.
    std::string text() const;
    /// text() after the path: "{path} {stranger}…", or "{path}: {system}".
    std::string with_path() const;
    /// What a read names as its cause: with_path() for a stranger, the
    /// system's text alone for a failure of the system.
    std::string cause() const;
    /// Whether nothing stood at the name.
    bool missing() const { return !stranger && code == ENOENT; }
};

template <class T>
using OwnResult = std::expected<T, OwnEntryError>;

/// An own file, open.
struct OwnFile {
    UniqueFd fd;
    bool created = false;                   ///< made by this open
    std::optional<MovedAside> moved_aside;  ///< the stranger that stood there first
    bool taken_over = false;                ///< a file with another name too was taken into an own copy first
};

/// Opens the own file name of dir with flags (the access mode and O_APPEND;
/// O_CLOEXEC and O_NOFOLLOW are added, creation is the helper's own). A
/// pipe or device swapped in meanwhile is never waited on. A file with
/// another name too is opened as it is to be read; to be written, it is
/// taken into an own copy first (take_into_own_copy), which is opened.
OwnResult<OwnFile> open_own_file(DirHandle const& dir, std::string_view name, int flags,
                                 OwnEntryOptions const& options = {});

/// Opens the own file name of dir as open_own_file does, for a file that
/// several writers (threads, processes) write in place, each holding an
/// exclusive flock on the file while it writes: the answer holds that lock
/// on the file standing at name when it was granted (a file another writer
/// put there meanwhile is opened and locked in its turn). A file with
/// another name too is taken into an own copy only while its lock is held,
/// so no writer that takes the lock writes the old file during the copy nor
/// after it, and what a writer holding it wrote is in the copy; the copy is
/// then locked before this writer writes it (taken_over). Closing the
/// descriptor releases the lock. A file system that keeps no such lock
/// fails the open with its errno (lock_unsupported).
OwnResult<OwnFile> open_own_file_locked(DirHandle const& dir, std::string_view name, int flags,
                                        OwnEntryOptions const& options = {});

/// Whether an open_own_file_locked failed because the file system keeps no
/// flock (ENOLCK, EOPNOTSUPP): a writer that may go on unlocked opens the
/// file with open_own_file instead.
inline bool lock_unsupported(OwnEntryError const& error) {
    return !error.stranger && (error.code == ENOLCK || error.code == EOPNOTSUPP);
}

/// What take_into_own_copy found at the name.
enum class OwnCopy {
    NotNeeded,  ///< nothing, a file with one name, or a stranger (the caller's to judge) stood there
    Taken,      ///< a copy of the application's own took the name; the other names keep the file
};

/// Where the own file name of dir has another name too, copies its bytes
/// (its times and the user's permission bits with them: the copy is the
/// user's alone) into a new own file beside it, made exclusively and synced,
/// which takes name's place while the same file still stands there (by an
/// exchange, what left the name judged after it; where the file system has
/// none, by a rename once the same file was found there): what is written at
/// name from then on never reaches the file the other names keep. The folder
/// is synced. A failure (a full disk among them) removes the copy again and
/// leaves the file where it stood. The moves go through calls.
OwnResult<OwnCopy> take_into_own_copy(DirHandle const& dir, std::string_view name,
                                      FsCalls const& calls = system_fs_calls());

/// What a copy placed by place_own_copy keeps of the file it stands in for,
/// besides its bytes, its times and the user's permission bits.
struct OwnCopyKeeps {
    bool owner = false;  ///< its owner and group too, where they are another's (a run as root)
};

/// The copy of the regular file open at from (st, as fstat read it), which
/// stood at name of dir, made as take_into_own_copy makes it and put in
/// name's place while the same file still stands there: true when it took the
/// name, false when the name held something else by then (nothing changed).
/// Something that came to the name during the copy and cannot be put back is
/// kept whole beside it, and the take fails naming where it is.
OwnResult<bool> place_own_copy(DirHandle const& dir, std::string const& name, int from, struct ::stat const& st,
                               OwnCopyKeeps keeps = OwnCopyKeeps(), FsCalls const& calls = system_fs_calls());

/// An own folder, open.
struct OwnFolder {
    DirHandle dir;
    bool created = false;                   ///< made by this open
    std::optional<MovedAside> moved_aside;  ///< the stranger that stood there first
};

/// Opens the own folder name of parent and sets its mode to 0700 through its
/// descriptor (a new one, and one an older build left open alike, unless the
/// caller keeps the mode of one that stands).
OwnResult<OwnFolder> open_own_folder(DirHandle const& parent, std::string_view name,
                                     OwnEntryOptions const& options = {});

/// Writes bytes to a new own file name of dir: made exclusively (anything
/// standing there fails with EEXIST), 0600 whatever the umask, and flushed to
/// disk; a failed write removes it again.
OwnResult<void> write_new_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes);

/// Replaces the own file name of dir by bytes, whole or not at all: they are
/// written as write_new_own_file writes them under a temporary name
/// (temporary_name_for), which takes name's place in one step, so a crash
/// leaves the old file or the new one (and at most that temporary). Where
/// nothing stands at name, it moves there only while nothing does; else the
/// two are exchanged and what left name is judged under the temporary name,
/// where nothing else changes it: the application's own file goes (one with
/// another name too loses this name alone, the other keeping its file), a
/// stranger is moved aside whole, the new file staying. Where the file
/// system has no exchange, a stranger at name is moved aside first and the
/// own file found there renamed over. Each stranger moved aside is added to
/// moved_aside for the caller's log. The moves go through calls.
OwnResult<void> replace_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes,
                                 std::vector<MovedAside>& moved_aside, FsCalls const& calls = system_fs_calls());
/// As replace_own_file above, but a stranger at name stays where it stands
/// and the write is refused (one met by the exchange is exchanged back).
OwnResult<void> replace_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes,
                                 FsCalls const& calls = system_fs_calls());
/// As replace_own_file above (a stranger moved aside), the new file given the
/// permission bits mode instead of 0600, set on its descriptor whatever the
/// umask before it takes name: a script the application writes for another
/// program to run.
OwnResult<void> replace_own_file(DirHandle const& dir, std::string_view name, std::string_view bytes, mode_t mode,
                                 std::vector<MovedAside>& moved_aside, FsCalls const& calls = system_fs_calls());

/// Moves the own file `from` of dir to name, whole or not at all: where
/// nothing stands at name, it moves there only while nothing does; else the
/// two are exchanged and what left name, now under `from`, is judged: the
/// application's own file goes (as replace_own_file has it), a stranger is
/// moved aside whole (as name, added to moved_aside for the caller's log).
/// Where the file system has no exchange, a stranger at name is moved aside
/// first and the own file found there renamed over. What stands at `from`
/// must be an own file with no other name (else it is left and refused as a
/// stranger at `from`). The moves go through calls.
OwnResult<void> move_own_file_into_place(DirHandle const& dir, std::string_view from, std::string_view name,
                                         std::vector<MovedAside>& moved_aside,
                                         FsCalls const& calls = system_fs_calls());

/// The whole content of the own file name of dir, opened for reading as
/// open_own_file opens it: nothing is made (missing() when nothing stands
/// there), a file with another name too is read as it is, and a stranger is
/// left as it is, never read or waited on.
OwnResult<std::string> read_own_file(DirHandle const& dir, std::string_view name);
/// As read_own_file, for the own file at path; its folder is opened as
/// DirHandle::open opens one the caller names.
OwnResult<std::string> read_own_file(std::filesystem::path const& path);

}  // namespace ravel
