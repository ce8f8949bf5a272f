// A store's SQLite files reached through their folder held open. SQLite names
// a database's companions ("-wal", "-shm", "-journal") by the database's
// path; given the held folder's descriptor path ("/proc/self/fd/{fd}/{name}")
// through a VFS that keeps that name as it is, every file of the database is
// opened inside the folder that was held, whatever link or other folder
// stands at the folder's path since. One descriptor is shared per folder for
// as long as any connection of this process uses it, because SQLite keeps the
// name of a database's shared memory as its first connection gave it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/dir_handle.h"

namespace ravel::project_context::storage {

/// The held folder of a store file, shared by every connection to a file in
/// it: the one already shared for the same folder, or folder itself.
std::shared_ptr<DirHandle const> share_store_folder(DirHandle folder);

/// The URI SQLite opens name of folder by (to be opened with
/// SQLITE_OPEN_URI), or the text of why the folder cannot be reached
/// through its descriptor.
std::expected<std::string, std::string> held_database_uri(DirHandle const& folder, std::string_view name);

}  // namespace ravel::project_context::storage
