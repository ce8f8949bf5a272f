// The project build and run processes the application keeps in AppState
// (build_runs), and their shutdown when a session or a checkout closes.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace ravel {

class AppState;

/// One running build or run command.
struct BuildRun {
    std::optional<std::string> session_id;  ///< the session that started it, if any
    std::string cwd;                        ///< the directory it runs in
    /// Ends the run's process group; the error says the group could not be
    /// proven stopped.
    std::function<std::expected<void, std::string>()> shutdown_group;
};

/// Shuts down every running build started by the session or running in the
/// checkout (or below it), collected under the build-run lock and shut down
/// after it is released; the runs proven stopped leave the map. The first
/// run that cannot be proven stopped fails the call with its text (the
/// others are still shut down).
std::expected<void, std::string> close_builds_for_session_or_worktree(AppState& state, std::string const& session_id,
                                                                      std::optional<std::string> const& checkout);

/// Refuses ("A running build can still write this checkout: {}") while a
/// recorded build belongs to the session or runs at, above or inside the
/// checkout; a build whose directory cannot be resolved refuses too. Stops
/// nothing.
std::expected<void, std::string> reject_workspace_build_writers(AppState& state, std::string const& session_id,
                                                                std::string const& checkout);

}  // namespace ravel
