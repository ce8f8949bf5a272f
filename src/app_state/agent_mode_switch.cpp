/*
 * Keeps the mode a session is in now apart from the one recorded before its agent first switched
 * by itself; both functions lock session_modes before modes_before_agent_switch, an order other
 * code must follow too or risk a deadlock.
 */
#include "app_state/agent_mode_switch.h"

#include "app_state/app_state.h"

namespace ravel {

void record_agent_mode_switch(AppState& state, std::string const& session_id, agents::SessionMode mode) {
    auto modes = state.session_modes.lock();
    auto before = state.modes_before_agent_switch.lock();
    // Only the first switch stores a value: from A to B to C, the kept mode stays A while
    // session_modes ends at C. An empty optional records that no mode was set.
    if (!before->contains(session_id)) {
        std::optional<agents::SessionMode> chosen;
        if (auto it = modes->find(session_id); it != modes->end()) chosen = it->second;
        before->emplace(session_id, chosen);
    }
    (*modes)[session_id] = mode;
}

approval::DecidingModes deciding_session_modes(AppState& state, std::string const& session_id) {
    approval::DecidingModes out;
    auto modes = state.session_modes.lock();
    auto before = state.modes_before_agent_switch.lock();
    if (auto it = modes->find(session_id); it != modes->end()) out.current = it->second;
    if (auto it = before->find(session_id); it != before->end()) out.chosen = it->second;
    return out;
}

}  // namespace ravel
