// What the user names and sets about a session: its name, its goal with the
// goal's own pin, the session pin and the auto-continue flag, written to the
// stored row and to the live record where one exists.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The goal as stored: trimmed of white space at both ends; none when absent
/// or blank.
std::optional<std::string> normalize_goal_summary(std::optional<std::string> const& summary);

/// Renames the live record (when held) and then the row; a missing row is
/// no error. The name is stored exactly as given.
std::expected<void, std::string> rename_session(AppState& state, std::string const& session_id,
                                                std::string const& new_name);
/// Stores the normalised goal and its pin; a missing row is no error.
std::expected<void, std::string> set_session_goal(AppState& state, std::string const& session_id,
                                                  std::optional<std::string> const& summary, bool pinned);
/// Replaces the goal unless it is pinned; whether a row changed.
std::expected<bool, std::string> refine_session_goal_if_unpinned(AppState& state, std::string const& session_id,
                                                                 std::optional<std::string> const& summary);
/// Pins or unpins the session under its lifecycle claim (refused at once
/// while another transition holds it) and the worktree lifecycle lock; the
/// live record follows a successful row update. Blocking: run it on the pool.
std::expected<void, std::string> set_session_pinned(AppState& state, std::string const& session_id, bool is_pinned);
/// Sets the auto-continue flag of the row (which must exist), then of the
/// live record.
std::expected<void, std::string> set_session_auto_continue(AppState& state, std::string const& session_id,
                                                           bool auto_continue);

}  // namespace ravel::session
