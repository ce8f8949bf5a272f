#include "approval/auto_approval.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/agent_types.h"

namespace ravel::approval {
namespace {

using agents::SessionMode;

TEST(AutoApproval, TheModeDecidesWhichToolsRunWithoutAsking) {
    struct Case {
        char const* tool;
        std::optional<SessionMode> mode;
        bool approved;
    };
    Case const cases[] = {
        // Read-only and task-list tools, in every mode and without one.
        {"Read", std::nullopt, true},
        {"LS", SessionMode::Normal, true},
        {"Grep", SessionMode::Auto, true},
        {"TodoWrite", SessionMode::Plan, true},
        {"TaskList", std::nullopt, true},
        {"ListDirectory", SessionMode::Normal, true},
        // Without a mode, normal and auto: nothing else.
        {"Edit", std::nullopt, false},
        {"Edit", SessionMode::Normal, false},
        {"Edit", SessionMode::Auto, false},
        {"Bash", SessionMode::Auto, false},
        // Everything in the permissive modes, also unknown tools.
        {"Bash", SessionMode::AutoAccept, true},
        {"mcp__x__y", SessionMode::DontAsk, true},
        {"Bash", SessionMode::BypassPermissions, true},
        // Plan: the planning and editing tools, not the shell.
        {"Edit", SessionMode::Plan, true},
        {"Write", SessionMode::Plan, true},
        {"WebFetch", SessionMode::Plan, true},
        {"ExitWorktree", SessionMode::Plan, true},
        {"Bash", SessionMode::Plan, false},
        {"Monitor", SessionMode::Plan, false},
        // Names match exactly, letter case included.
        {"read", std::nullopt, false},
        {"edit", SessionMode::Plan, false},
        {"Read ", SessionMode::Normal, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(evaluate_auto_approval(c.tool, c.mode), c.approved)
            << c.tool << " in mode " << (c.mode ? static_cast<int>(*c.mode) : -1);
    }
}

// Every name of the two lists, in every mode: a name dropped from a list or
// misspelt there changes a row.
TEST(AutoApproval, EveryListedToolInEveryMode) {
    enum class Group { ReadOnly, PlanToo, Other };
    struct Tool {
        char const* name;
        Group group;
    };
    Tool const tools[] = {
        {"LS", Group::ReadOnly},         {"Read", Group::ReadOnly},          {"Glob", Group::ReadOnly},
        {"Grep", Group::ReadOnly},       {"ListDirectory", Group::ReadOnly}, {"TodoRead", Group::ReadOnly},
        {"TodoWrite", Group::ReadOnly},  {"TaskCreate", Group::ReadOnly},    {"TaskUpdate", Group::ReadOnly},
        {"TaskGet", Group::ReadOnly},    {"TaskList", Group::ReadOnly},      {"Write", Group::PlanToo},
        {"Edit", Group::PlanToo},        {"Agent", Group::PlanToo},          {"NotebookEdit", Group::PlanToo},
        {"WebSearch", Group::PlanToo},   {"WebFetch", Group::PlanToo},       {"ToolSearch", Group::PlanToo},
        {"TaskOutput", Group::PlanToo},  {"TaskStop", Group::PlanToo},       {"LSP", Group::PlanToo},
        {"EnterWorktree", Group::PlanToo}, {"ExitWorktree", Group::PlanToo}, {"Bash", Group::Other},
        {"Monitor", Group::Other},       {"AskUserQuestion", Group::Other},  {"ExitPlanMode", Group::Other},
        {"mcp__github__create_issue", Group::Other}, {"Unknown", Group::Other},
    };
    std::optional<SessionMode> const modes[] = {std::nullopt,         SessionMode::Normal,   SessionMode::Auto,
                                                SessionMode::Plan,    SessionMode::AutoAccept, SessionMode::DontAsk,
                                                SessionMode::BypassPermissions};
    for (auto const& tool : tools) {
        EXPECT_EQ(is_read_only_tool(tool.name), tool.group == Group::ReadOnly) << tool.name;
        for (auto const& mode : modes) {
            bool const permissive = mode == SessionMode::AutoAccept || mode == SessionMode::DontAsk ||
                                    mode == SessionMode::BypassPermissions;
            bool const want = tool.group == Group::ReadOnly || permissive ||
                              (tool.group == Group::PlanToo && mode == SessionMode::Plan);
            EXPECT_EQ(evaluate_auto_approval(tool.name, mode), want)
                << tool.name << " in mode " << (mode ? static_cast<int>(*mode) : -1);
        }
    }
}

}  // namespace
}  // namespace ravel::approval
