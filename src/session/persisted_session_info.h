// The live session record rebuilt from a stored row, for the paths that bring
// a stored session back (handover-source restore, Team worker resume).
#pragma once

#include "app_state/session_info.h"

namespace ravel {
struct PersistedSession;
}

namespace ravel::session {

/// The row's identity, names, flags and checkout fields with the given agent,
/// status and creation time; the workspace path is left to the caller.
SessionInfo session_info_from_row(PersistedSession const& row, agents::AgentId agent, SessionStatus status,
                                  SystemTime created_at);

}  // namespace ravel::session
