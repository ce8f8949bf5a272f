// The permission-mode rule for tool calls: which tools a session's mode lets
// run without asking the user. Shared by the approval server's decision flow
// and the ACP permission bridge.
#pragma once

#include <optional>
#include <string_view>

namespace ravel::agents {
enum class SessionMode;
}

namespace ravel::approval {

/// Whether the tool only reads or keeps the task list ("LS", "Read", "Glob",
/// "Grep", "ListDirectory", "TodoRead", "TodoWrite", "TaskCreate",
/// "TaskUpdate", "TaskGet", "TaskList"): approved in every mode.
bool is_read_only_tool(std::string_view tool_name);

/// Whether the tool may run without asking in the mode: the read-only tools
/// always; every tool in auto-accept, dont-ask and bypass-permissions; in plan
/// also the planning and editing tools ("Write", "Edit", "Agent", ...);
/// nothing else in normal, auto or without a mode. Names match exactly.
bool evaluate_auto_approval(std::string_view tool_name, std::optional<agents::SessionMode> mode);

}  // namespace ravel::approval
