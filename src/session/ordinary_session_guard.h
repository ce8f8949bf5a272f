// The guard that refuses to change an ordinary session while a supervised
// integration receipt owns the session or one of its repositories.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The session's repository paths, from the first source that knows it: the
/// live record (project path, and workspace path else worktree path), the
/// hidden-writer registry (the writer directory), the stored row (project
/// path and worktree path); sorted, without repeats. Error: "Could not
/// resolve durable session repository: {}".
std::expected<std::vector<std::string>, std::string> ordinary_session_repository_paths(AppState& state,
                                                                                       std::string const& session_id);

/// Nothing, or the supervised-integration refusal of the session or of one
/// of its repositories (the first, in path order), or a failure to tell.
std::expected<void, std::string> reject_ordinary_session_repository_mutation(AppState& state,
                                                                             std::string const& session_id);

}  // namespace ravel::session
