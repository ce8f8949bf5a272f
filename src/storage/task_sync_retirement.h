// Retirement of shared task boards bound with a protocol or schema version
// this program no longer speaks.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// Removes every binding whose protocol is not "task-sync-v2" or whose schema
/// version is not 2, with its task-sync journal rows and, for an editor
/// binding, the tasks of its board path; all in one transaction. Returns the
/// number of bindings retired.
Result<std::int64_t> retire_unsupported_task_sync_boards_from_connection(sqlite::Connection& conn);

}  // namespace ravel::storage
