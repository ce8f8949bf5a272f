// The store fixture with an application around it: a fake shell that records
// emitted events, the application state over the fixture database, and
// effects whose gate and session cancellation a test can make fail.
#pragma once

#include <cstdlib>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/store/runs.h"
#include "orchestration/store/store_fixture.h"
#include "support/fake_shell.h"

namespace ravel::orchestration::test {

/// Effects with scripted cancellation results; everything else as the default.
class ScriptedEffects : public commands::orchestration::OrchestrationRunEffects {
public:
    std::optional<std::string> gates_fail;
    std::optional<std::string> sessions_fail;
    std::atomic<int> cancellations{0};

    std::expected<void, std::string> cancel_command_gates_for_run(AppState&, std::string const&) override {
        ++cancellations;
        if (gates_fail) return std::unexpected(*gates_fail);
        return {};
    }
    /// Set: the ledger still sees the provider process of every session.
    std::optional<std::string> process_alive;
    std::expected<void, std::string> prove_session_process_absent(std::string const&) override {
        if (process_alive) return std::unexpected(*process_alive);
        return {};
    }
    /// Set: the merge requirements hold with this write scope.
    std::optional<std::optional<std::vector<std::string>>> proven_merge_scope;
    Result<std::optional<std::vector<std::string>>> merge_requirements(sqlite::Connection& conn,
                                                                        OrchestrationMergeRequest const& r) override {
        if (!proven_merge_scope) return OrchestrationRunEffects::merge_requirements(conn, r);
        return *proven_merge_scope;
    }
    std::expected<void, std::string> cancel_agent_sessions_for_run(AppState&, std::string const&) override {
        if (sessions_fail) return std::unexpected(*sessions_fail);
        return {};
    }
};

class CommandsFixture : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The worktree lifecycle lock file lives under the test's own home.
        ::setenv("RAVELTHORN_HOME", (dir_ / "ravel-home").c_str(), 1);
        state = std::make_shared<AppState>(db);
        shell.states().manage(state);
        effects = std::make_shared<ScriptedEffects>();
        shell.states().manage<commands::orchestration::OrchestrationRunEffects>(effects);
    }

    /// Starts the fixture run and moves it to running.
    OrchestrationRun running_run() {
        OrchestrationRun run = start(start_input()).run;
        auto moved = transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock);
        EXPECT_TRUE(moved) << moved.error().message();
        return moved ? moved->run : run;
    }

    /// The event types sent as "orchestration-run-event", in order.
    std::vector<std::string> emitted_types() {
        std::vector<std::string> types;
        for (auto const& e : shell.events("orchestration-run-event")) types.push_back(e.payload["eventType"]);
        return types;
    }

    OrchestrationRunStatus status_of(std::string const& run_id) {
        auto detail = get_orchestration_run(*db, run_id);
        EXPECT_TRUE(detail) << detail.error().message();
        return detail ? detail->run.status : OrchestrationRunStatus::Draft;
    }

    ravel::test::FakeShell shell;
    std::shared_ptr<AppState> state;
    std::shared_ptr<ScriptedEffects> effects;
};

}  // namespace ravel::orchestration::test
