/*
 * Keeps session ids in one set inside AppState and ties the removal of a mark to the guard's
 * destructor. The set does not count: marking an id twice leaves one mark, and the first unmark or
 * dropped guard removes it.
 */
#include "project_context/hidden_turn_sessions.h"

#include <set>
#include <utility>

#include "app_state/app_state.h"
#include "core/text.h"

namespace ravel::project_context {

void mark_hidden_turn_session(AppState& state, std::string const& session_id) {
    if (trim(session_id).empty()) return;
    state.hidden_turn_sessions.with([&](std::set<std::string>& marks) { marks.insert(session_id); });
}

void unmark_hidden_turn_session(AppState& state, std::string const& session_id) {
    state.hidden_turn_sessions.with([&](std::set<std::string>& marks) { marks.erase(session_id); });
}

bool is_hidden_turn_session(AppState& state, std::string const& session_id) {
    return state.hidden_turn_sessions.with(
        [&](std::set<std::string> const& marks) { return marks.contains(session_id); });
}

HiddenTurnSessionGuard HiddenTurnSessionGuard::mark(AppState& state, std::string session_id) {
    mark_hidden_turn_session(state, session_id);
    return HiddenTurnSessionGuard(state, std::move(session_id));
}

HiddenTurnSessionGuard::HiddenTurnSessionGuard(HiddenTurnSessionGuard&& other) noexcept
    : state_(other.state_), session_id_(std::move(other.session_id_)), kept_(other.kept_) {
    // The moved-from guard is set to kept, so its destructor leaves the mark alone and the duty to
    // remove it passes to the new guard.
    other.kept_ = true;
}

HiddenTurnSessionGuard::~HiddenTurnSessionGuard() {
    if (!kept_) unmark_hidden_turn_session(*state_, session_id_);
}

}  // namespace ravel::project_context
