// The hidden-turn marks: sessions (DedeRevoro helpers) whose turns are not
// project-context work, so their turn events never reach project context.
// The marks live in AppState::hidden_turn_sessions.
#pragma once

#include <string>

namespace ravel {
class AppState;
}

namespace ravel::project_context {

/// Marks the session (an id blank after trimming is ignored; the id is kept
/// as given). A mark stays until it is removed: it is what makes a helper's
/// close possible, so none is ever evicted.
void mark_hidden_turn_session(AppState& state, std::string const& session_id);
/// Removes the session's mark, if any.
void unmark_hidden_turn_session(AppState& state, std::string const& session_id);
/// Whether the session carries a mark.
bool is_hidden_turn_session(AppState& state, std::string const& session_id);

/// A mark that is removed again when the guard is dropped, unless it was
/// kept.
class HiddenTurnSessionGuard {
public:
    /// Marks the session and returns its guard (not kept).
    static HiddenTurnSessionGuard mark(AppState& state, std::string session_id);

    HiddenTurnSessionGuard(HiddenTurnSessionGuard&& other) noexcept;
    HiddenTurnSessionGuard& operator=(HiddenTurnSessionGuard&&) = delete;
    HiddenTurnSessionGuard(HiddenTurnSessionGuard const&) = delete;
    HiddenTurnSessionGuard& operator=(HiddenTurnSessionGuard const&) = delete;
    ~HiddenTurnSessionGuard();

    /// The mark outlives the guard from now on.
    void keep() { kept_ = true; }
    std::string const& session_id() const { return session_id_; }

private:
    HiddenTurnSessionGuard(AppState& state, std::string session_id) : state_(&state), session_id_(std::move(session_id)) {}
    AppState* state_;
    std::string session_id_;
    bool kept_ = false;
};

}  // namespace ravel::project_context
