// The system temporary folder, found one way for the whole application, and
// the folder the application makes its temporary files and folders in: the
// system temporary folder where no other user may rearrange what the user
// keeps there, else a private folder of the application's own in its data
// folder. Whatever it makes there for another program (git, an agent, a
// scaffold) to reach by its path is a folder of the user's, 0700, that no
// other user can rename or replace.
#pragma once

#include <filesystem>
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

/// The folder the application makes its temporary files and folders in,
/// held: the system temporary folder where open_judged_folder finds nothing
/// against it along its whole path (held as that walk reached it); where it,
/// or a folder on the way to it, is open to other users' writes without the
/// sticky bit or another user's, or a link on the way is another user's, the
/// private folder "temporary" of the data folder instead (made 0700 where
/// missing, used as open_private_folder_in uses one, its path absolute).
/// With no data folder known the error names why the system temporary folder
/// was refused; a temporary folder that is missing, no folder, or relative
/// with no working folder to take it against is refused with its path and
/// the system's text.
OwnResult<DirHandle> open_temporaries_folder();

/// A new private folder for files another program reaches by their path: made
/// exclusively, 0700, at temporary_name_for(name) in the temporaries folder,
/// so one a crash leaves is swept with the folder's other temporaries, and
/// held (its dir()), so what goes in it goes through the folder made; its
/// path is absolute. It goes with everything below it when dropped. The error says why it could
/// not be made.
Result<TemporaryFolder> make_private_scratch_folder(std::string_view name);

}  // namespace ravel
