// The save of a user's file: the new content replaces the file whole or not
// at all, and the file keeps what an in-place write would have kept of it.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/dir_handle.h"

namespace ravel {

/// Replaces the file name in dir by bytes, whole or not at all. The bytes go
/// to a fresh temporary_name_for(name) beside it, are flushed to disk and
/// renamed over name, so a crash or a failed write (a full disk) leaves the
/// old file and at most a temporary that sweep_stranded_temporaries removes.
/// A file standing there keeps its permission bits and, where the system
/// lets it, its owner and group; one its user may not write is refused
/// (EACCES), as an in-place write would be. A new file gets new_file_mode
/// before the umask. A folder is EISDIR, a link is refused (Kind::Link) and
/// any other kind of entry is ENOTSUP.
FsResult<void> save_file(DirHandle const& dir, std::string_view name, std::string_view bytes,
                         mode_t new_file_mode = 0666);

}  // namespace ravel
