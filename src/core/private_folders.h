// Private folders of the user's, held open by descriptor: a root the caller
// chose, made private where missing, a folder judged along its whole path
// (no step of it another user may rearrange), and folders at names other
// users can predict in a folder they may write (the system temporary
// folder). At such
// a name, what stands there already is used only when it is a folder the
// user made and no one else may write; a new one is made exclusively, 0700.
// Anything else there (a link, dangling or not, a file, a pipe, another
// user's folder, a folder open to others' writes) is left as it is, never
// followed, written, waited on or removed, and the error names it. The
// user's private temporary folder is the one the application keeps there for
// what it would keep in the home folder when no home folder is known.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/own_files.h"

namespace ravel {

/// The folder at path, made where missing with its missing parents 0700
/// whatever the umask (as create_private_directory makes them), reached as
/// the system resolves it (the caller chose it), and held.
OwnResult<DirHandle> open_private_root(std::filesystem::path const& path);
/// As open_private_root with Missing::Create; with Missing::Fail nothing is
/// made and a missing folder is ENOENT (missing()).
OwnResult<DirHandle> open_private_root(std::filesystem::path const& path, Missing missing);

/// The application's own folder name in the home folder: home reached as
/// open_private_root reaches it, and name below it made 0700 where missing,
/// never reached through a link and used only when it is a folder of the
/// user's own (one that stands keeps the mode the user gave it); anything
/// else there is left as it is and the error names it.
OwnResult<DirHandle> open_own_folder_in_home(std::filesystem::path const& home, std::string_view name);

/// Why other users may rename, replace or remove what the user keeps in a
/// folder (its status): "is open to other users' writes without the sticky
/// bit" where its group or others may write it and no sticky bit keeps them
/// from renaming or removing what the user put there, "is another user's
/// folder" where it belongs to neither the user nor the system (root), whose
/// owner may do so whatever its mode. None where no one else may.
std::optional<std::string> open_to_rearrangement(struct ::stat const& folder);

/// The folder at path (made absolute against the working folder), reached
/// from / one name at a time as the system resolves it, and judged along the
/// whole way as a secure folder is: every folder on it, the last one too, as
/// open_to_rearrangement judges it, and every symbolic link on it the user's
/// own or the system's (root's), followed and where it leads judged the same
/// way; so no other user may rename, replace or re-point any step of it, and
/// the path names this folder for as long as the user leaves it. Held as the
/// walk reached it, known by path. Refused with the step named: "{folder} is
/// open to other users' writes without the sticky bit", "{folder} is another
/// user's folder" (the last folder by path, one on the way by the path the
/// walk reached it by), "{link} is another user's symbolic link"; a failure
/// of the system (nothing there, no folder, a loop of links) names path with
/// the system's text.
OwnResult<DirHandle> open_judged_folder(std::filesystem::path const& path);

/// The same judgement of a folder held, along the path it is known by, which
/// must still lead to it ("{path} no longer leads to the folder in use"
/// otherwise): the path of the failing step followed by the reason, as an
/// OwnEntryError's stranger names it.
OwnResult<void> judge_shared_folder(DirHandle const& folder);

/// The private folder name of parent, held. Where nothing stands there it is
/// made exclusively, 0700 whatever the umask (with Missing::Fail, ENOENT
/// instead: missing()). What stands there is used only when it is a folder
/// of the user's own that neither its group nor others may write, and only
/// in a parent judge_shared_folder finds nothing against. Anything else is
/// refused, left as it is: the stranger "is a symbolic link", "is not a
/// folder", "is not the user's own" or "is open to other users' writes" (or
/// the parent's path with judge_shared_folder's reason).
OwnResult<DirHandle> open_private_folder_in(DirHandle const& parent, std::string_view name,
                                            Missing missing = Missing::Create);

/// The name of the user's private temporary folder: "ravelthorn-{uid}".
std::string private_temp_folder_name();
/// Its path in temp_dir.
std::filesystem::path private_temp_folder_path(std::filesystem::path const& temp_dir);
/// Its path in the system temporary folder (system_temp_folder).
std::filesystem::path private_temp_folder_path();
/// The user's private temporary folder in temp_dir (reached as the system
/// resolves it), held as open_private_folder_in holds it.
OwnResult<DirHandle> open_private_temp_folder(std::filesystem::path const& temp_dir);
/// The same in the system temporary folder.
OwnResult<DirHandle> open_private_temp_folder();

}  // namespace ravel
