// The identity of a low-disk recovery: the debug session id the front end
// chooses for a session start that lacked space, which backend state must
// not know, and the gates every step of the recovery runs.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ravel {
class AppState;
}

namespace ravel::disk_cleanup {

/// A set of session ids.
using SessionIdSet = std::unordered_set<std::string>;

/// The lower-case hyphenated form of a UUID given in any usual textual form
/// (white space around it ignored), else "debugSessionId must be a valid UUID".
std::expected<std::string, std::string> validate_debug_session_id(std::string_view text);

/// The canonical id when no stored session, registered session, live agent,
/// recovery-held agent or lifecycle transition uses it; else
/// "debugSessionOwned: the low-disk session id is already owned by backend
/// state" (or the storage error's text).
std::expected<std::string, std::string> ensure_renderer_only_debug_session(AppState& state, std::string_view id);

/// The session ids of the agent processes held for crash recovery.
std::expected<SessionIdSet, std::string> recovery_session_ids(AppState& state);

/// The ids trimmed, blank ones dropped, repeats collapsed.
SessionIdSet normalize_session_ids(std::vector<std::string> const& ids);

/// Succeeds once the front end has reported start-up session recovery
/// complete, else "Session recovery is still in progress; cleanup is not yet
/// safe". Never waits.
std::expected<void, std::string> ensure_startup_recovery_complete(AppState const& state);

}  // namespace ravel::disk_cleanup
