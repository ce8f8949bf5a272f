// Files the application leaves in a folder other users may write to as well
// (the system's temporary folder), for someone to open by the path it hands
// out. Such a folder may hold, at any name the application could pick,
// whatever another user planted there: each file is made exclusively at a
// name nothing stood at, never at what stands there already.
#pragma once

#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "core/own_files.h"

namespace ravel {

/// Writes bytes to a new file of the application's in dir as
/// write_new_own_file writes one (made with O_CREAT | O_EXCL | O_NOFOLLOW,
/// 0600 whatever the umask, flushed; removed again when the write fails): at
/// name where nothing stands there, else at "{stem}-{12 random letters and
/// digits}{extension}" (name cut before its last "."), a new random name
/// tried while one is taken. What stands at a name already is never opened,
/// followed, written, waited on or removed. Answers the name the file was
/// made at. In a folder other users may rearrange (judge_shared_folder of
/// core/private_folders) nothing is made, and the error names the folder and
/// why.
OwnResult<std::string> write_new_file_at_free_name(DirHandle const& dir, std::string_view name,
                                                   std::string_view bytes);

}  // namespace ravel
