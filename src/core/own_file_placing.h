// An own file made under a name of its own (a staged copy, a temporary) put
// in the place of another name of the same folder in one step, as
// replace_own_file puts the bytes it writes: what left the name is judged
// where nothing else changes it, the application's own file removed and a
// stranger moved aside whole, never replaced, followed or written.
#pragma once

#include <string_view>
#include <vector>

#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/own_files.h"

namespace ravel {

/// Moves the own file `from` of dir to name, whole or not at all: where
/// nothing stands at name, it moves there only while nothing does; else the
/// two are exchanged and what left name, now under `from`, is judged: the
/// application's own file goes, a stranger is moved aside whole (as name,
/// added to moved_aside for the caller's log). Where the file system has no
/// exchange, a stranger at name is moved aside first and the own file found
/// there renamed over. What stands at `from` must be an own file (else it is
/// left and refused as a stranger at `from`). The moves go through calls.
OwnResult<void> move_own_file_into_place(DirHandle const& dir, std::string_view from, std::string_view name,
                                         std::vector<MovedAside>& moved_aside,
                                         FsCalls const& calls = system_fs_calls());

}  // namespace ravel
