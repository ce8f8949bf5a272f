// The permission-mode rule for tool calls: which tools a session's mode lets
// run without asking the user. Shared by the approval server's decision flow
// and the ACP permission bridge.
#pragma once

#include <optional>
#include <string_view>

#include "approval/file_targets.h"

namespace ravel::agents {
enum class SessionMode;
}

namespace ravel::approval {

/// Whether the tool only reads or keeps the task list ("LS", "Read", "Glob",
/// "Grep", "ListDirectory", "TodoRead", "TodoWrite", "TaskCreate",
/// "TaskUpdate", "TaskGet", "TaskList"): approved in every mode.
bool is_read_only_tool(std::string_view tool_name);

/// Whether the tool may run without asking in the mode: the read-only tools
/// always; in auto-accept the known tools that cannot act outside the
/// checkout unchecked (the editing and planning tools, not shell commands,
/// MCP tools or names it does not know); every tool in dont-ask and
/// bypass-permissions; in plan also the planning and editing tools ("Write",
/// "Edit", "Agent", ...); nothing else in normal, auto or without a mode.
/// Names match exactly.
bool evaluate_auto_approval(std::string_view tool_name, std::optional<agents::SessionMode> mode);

/// The modes one call is decided by.
struct DecidingModes {
    std::optional<agents::SessionMode> current;  ///< the session's mode now (none: no mode)
    /// Set while the mode now is one the agent switched to by itself: the
    /// mode recorded before its first such switch (none inside: no mode).
    std::optional<std::optional<agents::SessionMode>> chosen;
};

/// Whether the modes let the call run without asking: the mode now and the
/// mode chosen before an agent's own switch must both approve the tool, and
/// a file tool whose targets are not all inside the working directory is
/// approved only by bypass-permissions.
bool mode_approves_call(std::string_view tool_name, DecidingModes const& modes, TargetPlacement targets);

}  // namespace ravel::approval
