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

}  // namespace
}  // namespace ravel::approval
