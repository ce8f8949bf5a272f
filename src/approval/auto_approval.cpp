#include "approval/auto_approval.h"

#include <algorithm>
#include <array>

#include "agents/agent_types.h"

namespace ravel::approval {

namespace {

constexpr std::array<std::string_view, 11> kAutoApprovalReadOnlyTools = {
    "LS", "Read", "Glob", "Grep", "TaskGet", "TaskList", "TaskCreate", "TaskUpdate", "TodoRead", "TodoWrite",
    "ListDirectory"};

constexpr std::array<std::string_view, 12> kAutoApprovalPlanModeTools = {
    "LSP", "Edit", "Write", "Agent", "WebFetch", "TaskStop", "WebSearch", "ToolSearch", "TaskOutput",
    "NotebookEdit", "ExitWorktree", "EnterWorktree"};

}  // namespace

bool is_read_only_tool(std::string_view tool_name) {
    return std::ranges::find(kAutoApprovalReadOnlyTools, tool_name) != kAutoApprovalReadOnlyTools.end();
}

bool evaluate_auto_approval(std::string_view tool_name, std::optional<agents::SessionMode> mode) {
    if (is_read_only_tool(tool_name)) return true;
    if (!mode) return false;
    switch (*mode) {
    case agents::SessionMode::AutoAccept:
    case agents::SessionMode::DontAsk:
    case agents::SessionMode::BypassPermissions:
        return true;
    case agents::SessionMode::Plan:
        return std::ranges::find(kAutoApprovalPlanModeTools, tool_name) != kAutoApprovalPlanModeTools.end();
    case agents::SessionMode::Normal:
    case agents::SessionMode::Auto:
        return false;
    }
    return false;
}

}  // namespace ravel::approval
