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
        // Everything in dont-ask and bypass-permissions, also unknown tools.
        {"mcp__x__y", SessionMode::DontAsk, true},
        {"Bash", SessionMode::BypassPermissions, true},
        {"Frobnicate", SessionMode::BypassPermissions, true},
        // Auto-accept accepts edits, not what acts with nothing to check.
        {"Edit", SessionMode::AutoAccept, true},
        {"MultiEdit", SessionMode::AutoAccept, true},
        {"WebFetch", SessionMode::AutoAccept, true},
        {"Bash", SessionMode::AutoAccept, false},
        {"Monitor", SessionMode::AutoAccept, false},
        {"mcp__x__y", SessionMode::AutoAccept, false},
        {"Unknown", SessionMode::AutoAccept, false},
        {"Frobnicate", SessionMode::AutoAccept, false},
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
            bool const permissive = mode == SessionMode::DontAsk || mode == SessionMode::BypassPermissions;
            bool const want =
                tool.group == Group::ReadOnly || permissive ||
                (tool.group == Group::PlanToo && (mode == SessionMode::Plan || mode == SessionMode::AutoAccept));
            EXPECT_EQ(evaluate_auto_approval(tool.name, mode), want)
                << tool.name << " in mode " << (mode ? static_cast<int>(*mode) : -1);
        }
    }
}

// A mode the agent switched to by itself lets through no more than the mode
// chosen before; outside bypass-permissions a file tool reaches only the
// working directory.
TEST(AutoApproval, AnAgentsOwnSwitchAndATargetOutsideAreAsked) {
    using T = TargetPlacement;
    std::optional<std::optional<SessionMode>> const not_switched;
    std::optional<std::optional<SessionMode>> const from_no_mode{std::in_place};
    auto from = [](SessionMode m) { return std::optional<std::optional<SessionMode>>(m); };
    struct Case {
        char const* tool;
        DecidingModes modes;
        T targets;
        bool approved;
    };
    Case const cases[] = {
        // Plan mode the agent entered from no mode or normal: only what those approve.
        {"Write", {SessionMode::Plan, from_no_mode}, T::Inside, false},
        {"WebFetch", {SessionMode::Plan, from_no_mode}, T::NotAFileTool, false},
        {"Edit", {SessionMode::Plan, from(SessionMode::Normal)}, T::Inside, false},
        {"Read", {SessionMode::Plan, from_no_mode}, T::NotAFileTool, true},
        // ... from auto-accept: the edits it accepts, not the shell plan mode asks for.
        {"Edit", {SessionMode::Plan, from(SessionMode::AutoAccept)}, T::Inside, true},
        {"Bash", {SessionMode::Plan, from(SessionMode::BypassPermissions)}, T::NotAFileTool, false},
        // Plan mode the user chose.
        {"Write", {SessionMode::Plan, not_switched}, T::Inside, true},
        {"WebFetch", {SessionMode::Plan, not_switched}, T::NotAFileTool, true},
        // A target outside is asked in every mode that would approve it but bypass-permissions.
        {"Write", {SessionMode::Plan, not_switched}, T::Outside, false},
        {"Write", {SessionMode::AutoAccept, not_switched}, T::Outside, false},
        {"NotebookEdit", {SessionMode::DontAsk, not_switched}, T::Outside, false},
        {"Write", {SessionMode::BypassPermissions, not_switched}, T::Outside, true},
        {"Write", {SessionMode::Plan, from(SessionMode::BypassPermissions)}, T::Outside, false},
        {"Write", {SessionMode::AutoAccept, not_switched}, T::Inside, true},
        {"Bash", {SessionMode::DontAsk, not_switched}, T::NotAFileTool, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(mode_approves_call(c.tool, c.modes, c.targets), c.approved)
            << c.tool << " now " << (c.modes.current ? static_cast<int>(*c.modes.current) : -1) << " chosen "
            << (!c.modes.chosen ? "-" : *c.modes.chosen ? std::to_string(static_cast<int>(**c.modes.chosen)) : "none")
            << " targets " << static_cast<int>(c.targets);
    }
}

}  // namespace
}  // namespace ravel::approval
