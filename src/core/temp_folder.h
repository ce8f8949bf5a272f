// The system temporary folder, found one way for the whole application, and
// the folder the application makes its temporary files and folders in: the
// system temporary folder where no other user may rearrange what the user
// keeps there and it can hold what is made, else a private folder of the
// application's own in its data folder. Plain git needs no temporary folder,
// so neither does anything the application does beside it: where the system's
// folder is missing, no folder, read-only or full (found when it is opened, or
// when something made or written in it fails for that), the data folder's
// stands in. Whatever it makes there for another program (git, an agent, a
// scaffold) to reach by its path is a folder of the user's, 0700, that no
// other user can rename or replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/own_files.h"
#include "core/result.h"
#include "core/temporary_files.h"

namespace ravel {

/// The system temporary folder: the first of TMPDIR, TMP, TEMP and TEMPDIR
/// that is set and not empty, else /tmp; a relative one made absolute here,
/// once, against the working folder the application started in (it never
/// changes it), so every path below it names the same folder wherever the
/// program it is handed to runs. Every user of the temporary folder finds it
/// here. Where the working folder cannot be found (it was removed), a
/// relative one is refused: "{variable} is a relative path and the working
/// folder it is relative to cannot be found: {system's text}" after the path.
OwnResult<std::filesystem::path> find_system_temp_folder();
/// The folder find_system_temp_folder finds; where it refuses a relative one,
/// that path as written, which names nothing this process can reach.
std::filesystem::path system_temp_folder();

/// The name of the application's private stand-in for the system temporary
/// folder in the data folder: "temporary".
inline constexpr std::string_view kPrivateTemporariesFolder = "temporary";

/// Whether a failure to make or write something in a folder says that the
/// folder cannot hold it, so that the data folder's own stands in: the
/// folder or a step to it is missing or no folder (ENOENT, ENOTDIR), it may
/// not be written (EROFS, EACCES), or it has no room or quota left (ENOSPC,
/// EDQUOT).
bool folder_cannot_hold(int code);

/// Why the system temporary folder cannot hold the application's
/// temporaries, as far as the folder itself tells before anything is made
/// there: "is missing", "is not a folder", "may not be reached", "is
/// read-only", "may not be written" or "is full" (no free block or no free
/// file left); none where it can, or where it is refused for another reason
/// (another user may rearrange it, a relative path with no working folder).
std::optional<std::string> system_temporaries_unusable();

/// The folder the application makes its temporary files and folders in,
/// held: the system temporary folder where open_judged_folder finds nothing
/// against it along its whole path (held as that walk reached it) and
/// system_temporaries_unusable finds nothing either; where it, or a folder on
/// the way to it, is open to other users' writes without the sticky bit or
/// another user's, or a link on the way is another user's, or it is missing,
/// no folder, read-only or full, the private folder "temporary" of the data
/// folder instead (made 0700 where missing, used as open_private_folder_in
/// uses one, its path absolute). With no data folder known the error names
/// why the system temporary folder was refused; a temporary folder that is
/// relative with no working folder to take it against is refused with its
/// path and the system's text.
OwnResult<DirHandle> open_temporaries_folder();

/// The data folder's private stand-in for the system temporary folder
/// ("temporary" in the data folder, made 0700 where missing), held; with no
/// data folder known, ENOENT at an empty path.
OwnResult<DirHandle> open_temporaries_stand_in();

/// One making in a temporaries folder (a folder or file made there, and what
/// is written in it); its failure names the path and the system's code.
using TemporaryMaking = std::function<FsResult<void>(DirHandle const& folder)>;

/// Runs make in the temporaries folder (open_temporaries_folder); where it
/// fails there as folder_cannot_hold tells (at the folder's making or at a
/// file's write), once more in the data folder's stand-in, which also
/// stands in where the system's folder cannot be opened for such a cause.
/// What the failed making made is make's own to remove. Where neither folder
/// can hold it: "neither the system's temporaries folder {path} ({why}) nor
/// the data folder's own {path} ({why}) could hold it"; any other failure
/// is the failing step's path and the system's text.
Result<void> make_in_temporaries(TemporaryMaking const& make);

/// What goes into a new scratch folder before it is handed on, written
/// through the folder held; its failure names the path and the system's code.
using ScratchFilling = std::function<FsResult<void>(TemporaryFolder const& folder)>;

/// A new private folder for files another program reaches by their path: made
/// exclusively, 0700, at temporary_name_for(name) in the temporaries folder,
/// so one a crash leaves is swept with the folder's other temporaries, and
/// held (its dir()), so what goes in it goes through the folder made; its
/// path is absolute. fill, where given, writes what the folder is to hold
/// first; the folder is made and filled as make_in_temporaries makes
/// things, so a folder with no room for it goes and the data folder's stands
/// in. It goes with everything below it when dropped. The error says why it
/// could not be made.
Result<TemporaryFolder> make_private_scratch_folder(std::string_view name, ScratchFilling const& fill = {});

/// Proves that folder has room for `bytes` more: a file of that size is
/// reserved there (fallocate, else one block written where the file system
/// cannot reserve) and removed again. For a file that another program
/// (git) writes there by its path, whose write failing for want of room the
/// application would not see.
FsResult<void> prove_room(DirHandle const& folder, std::uint64_t bytes);

}  // namespace ravel
