// A session's permission mode as the approval rules see it: the mode now,
// and, when the agent switched it by itself (entering or leaving plan mode),
// the mode chosen before, which no switch of the agent's may widen.
#pragma once

#include <optional>
#include <string>

#include "agents/agent_types.h"
#include "approval/auto_approval.h"

namespace ravel {

class AppState;

/// Records a mode the session's agent switched to by itself; the mode
/// recorded before its first such switch is kept until a mode is chosen.
void record_agent_mode_switch(AppState& state, std::string const& session_id, agents::SessionMode mode);

/// The modes a call of the session is decided by.
approval::DecidingModes deciding_session_modes(AppState& state, std::string const& session_id);

}  // namespace ravel
