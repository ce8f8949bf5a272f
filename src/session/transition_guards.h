// The guards of the generic session lifecycle commands (resume, restore,
// pause): the orchestration refusal, the session's lifecycle claim, the
// worktree lifecycle lock and the repository check, held around a body.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Which repository check runs once the locks are held.
enum class RepositoryCheck {
    OrdinarySession,    ///< reject_ordinary_session_repository_mutation
    SupervisedSession,  ///< reject_unsupervised_session_mutation
};

/// Refuses an orchestration-owned session with the action word, takes the
/// lifecycle claim (never waits), then the worktree lifecycle lock (waits),
/// runs the repository check and the body, and releases the lock, then the
/// claim, on every path.
std::expected<void, std::string> run_session_transition(AppState& state, std::string const& session_id,
                                                        std::string_view action, RepositoryCheck check,
                                                        std::function<std::expected<void, std::string>()> const& body);

}  // namespace ravel::session
