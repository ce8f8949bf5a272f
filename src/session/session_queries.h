// The session lookups of the front end: the live sessions held in the
// application state, the stored rows, the agent CLI's durable conversation
// id, and the seen and finished marks of a stored session. Team workers and
// orchestration-owned sessions are left out of every list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_state/session_info.h"
#include "storage/session_store.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Every generic session held in memory, in no particular order.
std::expected<std::vector<SessionInfo>, std::string> list_sessions(AppState& state);
/// The generic sessions whose agent process is running, in no particular order.
std::expected<std::vector<SessionInfo>, std::string> list_live_sessions_inner(AppState& state);
/// The live record of one session, or "Session not found: {}".
std::expected<SessionInfo, std::string> get_session(AppState& state, std::string const& session_id);
/// Whether the session's agent process runs (false without one).
std::expected<bool, std::string> check_process_alive(AppState& state, std::string const& session_id);
/// Every generic stored session, newest first.
std::expected<std::vector<PersistedSession>, std::string> list_persisted_sessions(AppState& state);
/// The conversation id the agent CLI reported in this run, else the stored
/// one; none when neither is non-blank. Values are returned untrimmed.
std::expected<std::optional<std::string>, std::string> resolve_durable_cli_session_id(AppState& state,
                                                                                      std::string const& session_id);
/// Stores the text unchanged as the row's last-seen time (a missing row is
/// no error).
std::expected<void, std::string> mark_session_seen(AppState& state, std::string const& session_id,
                                                   std::string const& seen_at);
/// Stores the text unchanged as the row's last-finished time (a missing row
/// is no error).
std::expected<void, std::string> mark_session_finished(AppState& state, std::string const& session_id,
                                                       std::string const& finished_at);

}  // namespace ravel::session
