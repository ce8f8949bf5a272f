#include "approval/auto_approval.h"

#include <algorithm>
#include <array>

#include "agents/agent_types.h"

namespace ravel::approval {

namespace {

using agents::SessionMode;

constexpr std::array<std::string_view, 11> kAutoApprovalReadOnlyTools = {
    "LS", "Read", "Glob", "Grep", "TaskGet", "TaskList", "TaskCreate", "TaskUpdate", "TodoRead", "TodoWrite",
    "ListDirectory"};

constexpr std::array<std::string_view, 12> kAutoApprovalPlanModeTools = {
    "LSP", "Edit", "Write", "Agent", "WebFetch", "TaskStop", "WebSearch", "ToolSearch", "TaskOutput",
    "NotebookEdit", "ExitWorktree", "EnterWorktree"};

bool listed(auto const& list, std::string_view tool_name) {
    return std::ranges::find(list, tool_name) != list.end();
}

}  // namespace

bool is_read_only_tool(std::string_view tool_name) { return listed(kAutoApprovalReadOnlyTools, tool_name); }

bool evaluate_auto_approval(std::string_view tool_name, std::optional<SessionMode> mode) {
    if (is_read_only_tool(tool_name)) return true;
    if (!mode) return false;
    switch (*mode) {
    case SessionMode::AutoAccept:
        // Auto-accept accepts edits: the planning and editing tools and the
        // other file tools, whose targets are checked. Shell commands, MCP
        // tools and unknown names can act outside the checkout with nothing
        // to check.
        return listed(kAutoApprovalPlanModeTools, tool_name) || is_file_tool(tool_name);
    case SessionMode::DontAsk:
    case SessionMode::BypassPermissions:
        return true;
    case SessionMode::Plan:
        return listed(kAutoApprovalPlanModeTools, tool_name);
    case SessionMode::Normal:
    case SessionMode::Auto:
        return false;
    }
    return false;
}

bool mode_approves_call(std::string_view tool_name, DecidingModes const& modes, TargetPlacement targets) {
    if (!evaluate_auto_approval(tool_name, modes.current)) return false;
    if (modes.chosen && !evaluate_auto_approval(tool_name, *modes.chosen)) return false;
    if (targets != TargetPlacement::Outside) return true;
    // Only the user's explicit choice to skip every check reaches outside.
    bool const bypass = modes.current == SessionMode::BypassPermissions &&
                        (!modes.chosen || *modes.chosen == SessionMode::BypassPermissions);
    return bypass;
}

}  // namespace ravel::approval
