// Folders held open by descriptor, and the files and folders below them
// reached one name at a time without ever following a symbolic link. The
// folder a caller names is opened as the system resolves it (the caller chose
// it); everything below it is opened with O_NOFOLLOW, so a link planted there
// is refused instead of leading a read or a write elsewhere. New files are
// created exclusively and renamed into place. Every path this layer hands to
// the system passes os_path, which refuses one holding a NUL byte.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace ravel {

/// One failed step of the file layer.
struct FsError {
    enum class Kind {
        System,  ///< the system refused; code is its errno
        Link,    ///< a symbolic link stood where a file or folder was to be opened
        Nul,     ///< the path holds a NUL byte, which the system would read cut short
    };
    Kind kind = Kind::System;
    int code = 0;                ///< errno (ELOOP for Link, EINVAL for Nul)
    std::filesystem::path path;  ///< the path concerned

    /// The cause as users read it: the system's text, "{path} is a symbolic
    /// link", or "the path {quoted path} holds a NUL byte".
    std::string text() const;
    /// Whether the system refused with err.
    bool is(int err) const { return kind == Kind::System && code == err; }

    static FsError system(int err, std::filesystem::path path) { return {Kind::System, err, std::move(path)}; }
};

template <class T>
using FsResult = std::expected<T, FsError>;

/// The text the system receives for path; refused when it holds a NUL byte.
/// Every call of this layer (and of core/fs) that hands a path to the system
/// takes it from here.
FsResult<char const*> os_path(std::filesystem::path const& path);

/// What stands at a name, links not followed.
enum class EntryKind { File, Folder, Link, Other };

/// Whether a missing folder is created (0777 before the umask) or an error.
enum class Missing { Fail, Create };

/// Whether the folder named to DirHandle::open may itself be a link.
enum class FinalLink { Follow, Refuse };

/// A folder held open by its descriptor; every operation names one entry of
/// it (a single component: not empty, ".", ".." and without "/").
class DirHandle {
public:
    /// Opens the folder at path, which must stand. Links on the way to it are
    /// followed; with FinalLink::Refuse the folder itself may not be one.
    static FsResult<DirHandle> open(std::filesystem::path const& path, FinalLink final_link = FinalLink::Follow);
    /// As open, but a missing folder is created with its missing parents
    /// first, by its path: a writer by path, for the folders the user or the
    /// environment names (scripts/writes-by-path.py lists each caller).
    static FsResult<DirHandle> open_creating(std::filesystem::path const& path,
                                             FinalLink final_link = FinalLink::Follow);
    /// The folder at path below root: root opened as open() opens it, and
    /// from there each component of the rest as folder_at() opens it, never
    /// through a link (a path not below root: EINVAL). With Missing::Create,
    /// root and each folder missing on the way are made.
    static FsResult<DirHandle> open_below(std::filesystem::path const& root, std::filesystem::path const& path,
                                          Missing missing = Missing::Fail);

    /// The folder open as fd (a descriptor of a folder, open for reading),
    /// known by path from then on: for a walk that reached the folder one
    /// step at a time itself. ENOTDIR where fd is no folder's.
    static FsResult<DirHandle> adopt(UniqueFd fd, std::filesystem::path path);

    /// The folder's path as it was reached, for messages.
    std::filesystem::path const& path() const { return path_; }
    int fd() const { return fd_.get(); }

    /// The sub-folder name; a link there is refused (Kind::Link).
    FsResult<DirHandle> folder(std::string_view name, Missing missing = Missing::Fail) const;
    /// The folder at a relative path below this one, each component opened as
    /// folder() opens it; "." components are skipped, ".." and absolute paths
    /// refused (EINVAL).
    FsResult<DirHandle> folder_at(std::filesystem::path const& relative, Missing missing = Missing::Fail) const;

    /// What stands at name; none when nothing does.
    FsResult<std::optional<EntryKind>> entry_kind(std::string_view name) const;
    /// The names of the entries ("." and ".." left out) in the system's order.
    FsResult<std::vector<std::string>> names() const;

    /// Opens the file name with flags (O_NOFOLLOW and O_CLOEXEC added); a link
    /// there is refused.
    FsResult<UniqueFd> open_file(std::string_view name, int flags, mode_t mode = 0666) const;
    /// The whole content of the regular file name (a folder: EISDIR; a
    /// device, pipe or socket: ENOTSUP; never waited on).
    FsResult<std::string> read_file(std::string_view name) const;
    /// Creates name exclusively (anything standing there, a link included,
    /// fails with EEXIST) and writes bytes; a failed write removes it again.
    FsResult<void> write_new_file(std::string_view name, std::string_view bytes, mode_t mode = 0666) const;
    /// Replaces name by bytes, whole or not at all: a leftover file or link
    /// named temp_name is removed, temp_name is written as write_new_file
    /// writes and renamed over name, so a crash or a failed write (a full
    /// disk) leaves the old file. An empty temp_name takes a fresh
    /// temporary_name_for(name). A link at name is refused. The error's path
    /// is the temporary's for a failed write, name's for the refusal and the
    /// rename.
    FsResult<void> replace_file(std::string_view name, std::string_view bytes, std::string_view temp_name = {},
                                mode_t mode = 0666) const;
    /// Writes bytes under temp_name as replace_file does, then moves it to name
    /// only while nothing stands there: anything at name (a link included)
    /// stays and the write fails with EEXIST, the temporary file removed. The
    /// error's path is the temporary's for a failed write, name's otherwise.
    FsResult<void> place_new_file(std::string_view name, std::string_view bytes, std::string_view temp_name = {},
                                  mode_t mode = 0666) const;
    /// Copies the regular file name to to_name in to, whole or not at all: the
    /// copy is made under temp_name there (empty: a fresh temporary name) and
    /// renamed over to_name, taking the source's permission bits. A link at
    /// to_name is refused.
    FsResult<void> copy_file(std::string_view name, DirHandle const& to, std::string_view to_name,
                             std::string_view temp_name = {}) const;
    /// As copy_file, but the finished copy is moved to to_name only while
    /// nothing stands there (EEXIST otherwise, the temporary removed).
    FsResult<void> place_copy(std::string_view name, DirHandle const& to, std::string_view to_name,
                              std::string_view temp_name = {}) const;

    /// Renames name to to_name in to.
    FsResult<void> rename(std::string_view name, DirHandle const& to, std::string_view to_name) const;
    /// Removes the file or link name (a folder: EISDIR); the target of a link
    /// is never touched.
    FsResult<void> remove_file(std::string_view name) const;
    /// Removes name with everything below it; a link is removed, never
    /// followed. Nothing standing there is success.
    FsResult<void> remove_tree(std::string_view name) const;

private:
    DirHandle(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    static FsResult<DirHandle> open_folder(std::filesystem::path const& path, Missing missing, FinalLink final_link);
    FsResult<void> check_name(std::string_view name) const;
    FsResult<void> write_temporary(std::string_view temp_name, std::string_view bytes, mode_t mode) const;
    FsResult<void> copy_to_temporary(std::string_view name, DirHandle const& to, std::string_view temp_name) const;
    FsResult<void> move_replacing(std::string_view temp_name, std::string_view name) const;
    FsResult<void> move_without_replacing(std::string_view temp_name, std::string_view name) const;

    UniqueFd fd_;
    std::filesystem::path path_;
};

/// Whether one of two folders lies inside the other or both are one (their
/// real paths compared component by component; a missing tail is taken as
/// written).
bool one_holds_the_other(std::filesystem::path const& a, std::filesystem::path const& b);

}  // namespace ravel
