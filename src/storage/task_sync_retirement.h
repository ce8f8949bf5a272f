// Retirement of shared task boards bound with an earlier protocol or schema
// version than the one this program speaks.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ravel::storage {

/// Removes every binding of an earlier protocol than "task-sync-v2" (or of
/// "task-sync-v2" with a schema version below 2), with its task-sync journal
/// rows and, for an editor binding, the tasks of its board path; all in one
/// transaction. A binding of a later protocol or schema, or of one this
/// program cannot name, is kept with all of its rows. Returns the number of
/// bindings retired.
Result<std::int64_t> retire_unsupported_task_sync_boards_from_connection(sqlite::Connection& conn);

}  // namespace ravel::storage
