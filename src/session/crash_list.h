// Sessions a crash left open: the recovery list (unused rows cleared, one
// owner kept per recovery worktree), their acknowledgement into the Resume
// list, and the close of one stale row. Each runs under the worktree
// lifecycle lock; each blocks, so run it on the pool.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/time_format.h"
#include "session/resumable_history.h"
#include "storage/session_store.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The resumable sessions still marked open, oldest first. Rows never used
/// lose their open mark; used rows without a resume token stay marked but
/// unlisted; duplicate owners of one recovery worktree are retired.
std::expected<std::vector<SessionHistoryEntry>, std::string> list_crashed_sessions(
    AppState& state, SystemTime now = std::chrono::system_clock::now());

/// Keeps one row per (worktree path, branch) of worktree-isolated rows: the
/// one with stored messages, else the latest seen, finished, created (a full
/// tie keeps the later row). The others are retired with the time now and
/// removed from rows, whether or not their retirement succeeded.
void dedup_recovery_worktree_owners(AppState& state, std::vector<PersistedSession>& rows,
                                    SystemTime now = std::chrono::system_clock::now());

/// Closes every listed session (the one at position i at now + i ms, unless
/// already closed or errored) and clears its open mark. Refused as a whole
/// before any change when one is orchestration-owned; otherwise every id is
/// processed and the failures are reported together.
std::expected<void, std::string> acknowledge_crashed_sessions_inner(AppState& state,
                                                                    std::vector<std::string> const& session_ids,
                                                                    SystemTime now = std::chrono::system_clock::now());

/// Closes the row with the given time unless it is closed or errored; true
/// when this call closed it. The open mark is left alone.
std::expected<bool, std::string> mark_session_closed_if_stale_inner(AppState& state, std::string const& session_id,
                                                                    std::string const& closed_at);

}  // namespace ravel::session
