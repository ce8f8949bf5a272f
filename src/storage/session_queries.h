// Listings over many session rows (every session, the crash-recovery list,
// the resumable sessions) and the start-up close of orphaned rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/session_store.h"

namespace ravel {

/// Every session row, newest first.
Result<std::vector<PersistedSession>> list_sessions(Database& db);
/// Rows still marked open (was_open 1) that are not Team workers, oldest
/// first: the sessions a crash left open.
Result<std::vector<PersistedSession>> list_crashed_sessions(Database& db);
/// Resumable sessions (closed or still open, with a CLI session id and some
/// activity or stored messages), most recently closed first, at most limit
/// (a negative limit means no limit).
Result<std::vector<PersistedSession>> list_recent_closed_sessions(Database& db, std::int32_t limit);
/// list_recent_closed_sessions for one project path (matched exactly).
Result<std::vector<PersistedSession>> list_closed_sessions_for_project(Database& db, std::string_view project_path,
                                                                       std::int32_t limit);
/// The ids of every row marked open, Team workers included, oldest first.
Result<std::vector<std::string>> list_was_open_session_ids(Database& db);
/// Closes the rows that say "connected" without the was-open flag; returns
/// how many were closed.
Result<std::size_t> close_orphaned_connected_sessions(Database& db, std::string_view closed_at);

}  // namespace ravel
