/*
 * Sends the same twelve sample events through forward_project_context_turn_event under changing
 * conditions and checks which of them reach the project-context hook. The hook is shared between
 * the test and the application state, so the tags it has recorded show what each pass let through.
 * The passes run before the state is managed, after that, and while the session is marked as
 * hidden.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "project_context/agent_turns.h"
#include "project_context/hidden_turn_sessions.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "support/fake_shell.h"

namespace ravel::project_context {
namespace {

class TurnKindsHook final : public ProjectContextHook {
public:
    // Tags are kept in order of arrival, so comparing the whole vector checks the order of the
    // events as well as their selection.
    void note_turn_event(agents::NormalizedEvent const& event) override {
        kinds.push_back(std::string(agents::event_kind_tag(event.kind())));
    }
    std::vector<std::string> kinds;
};

TEST(ProjectContextTurns, OnlyTurnKindsReachProjectContext) {
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "turns"}};
    CommandContext app{shell, pool};
    using namespace agents;
    std::vector<EventPayload> const events = {
        event::TextDelta{"a"},        event::ThinkingDelta{"b"},        event::ToolProgress{"t", "Bash", 1, {}},
        event::ToolUseStart{"t", "Bash", {}}, event::ToolResult{"t", {}, false}, event::TurnComplete{},
        event::ProcessExited{},       event::InterruptResult{},         event::SessionInit{},
        event::UsageUpdate{},         event::TextComplete{"x"},         event::QuotaExhausted{},
    };
    auto hook = std::make_shared<TurnKindsHook>();
    // Before the application state exists nothing is passed on.
    for (auto const& payload : events) forward_project_context_turn_event(app, {AgentId::Codex, "s", payload});
    auto state = std::make_shared<AppState>(nullptr);
    state->project_context_manager = hook;
    shell.states().manage(state);
    for (auto const& payload : events) forward_project_context_turn_event(app, {AgentId::Codex, "s", payload});
    // The list was not cleared after the first pass, so this also shows that nothing was recorded
    // then. The last four sample events are missing: session init, usage update, complete text and
    // exhausted quota.
    EXPECT_EQ(hook->kinds, (std::vector<std::string>{"text_delta", "thinking_delta", "tool_progress", "tool_use_start",
                                                     "tool_result", "turn_complete", "process_exited",
                                                     "interrupt_result"}));

    // A hidden helper's turns are not project-context work, until its mark goes.
    hook->kinds.clear();
    mark_hidden_turn_session(*state, "s");
    for (auto const& payload : events) forward_project_context_turn_event(app, {AgentId::Codex, "s", payload});
    // The mark belongs to one session id, so an event of another session still passes.
    forward_project_context_turn_event(app, {AgentId::Codex, "other", event::TextDelta{"a"}});
    EXPECT_EQ(hook->kinds, (std::vector<std::string>{"text_delta"}));
    unmark_hidden_turn_session(*state, "s");
    forward_project_context_turn_event(app, {AgentId::Codex, "s", event::TurnComplete{}});
    // One event from "other" plus the one sent after the mark was removed.
    EXPECT_EQ(hook->kinds.size(), 2u);
    pool.shutdown();
}

}  // namespace
}  // namespace ravel::project_context
