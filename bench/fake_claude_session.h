// What the session benchmarks share: an application state over a real
// database and ownership ledger in a temporary data directory, a recording
// shell, a small project repository, and the fake `claude` CLI where
// detection finds it, so that sessions start in-process as they do in the
// application.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::bench {

/// Stops a benchmark session's agent and forgets the session, row included.
inline void end_bench_session(AppState& state, std::string const& session_id) {
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = state.process_handles.lock();
        if (auto it = handles->find(session_id); it != handles->end()) {
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    if (handle) std::move(*handle).shutdown();
    state.sessions.lock()->erase(session_id);
    (void)delete_session(*state.db, session_id);
}

/// One process-wide set-up of the fake CLI and an application state.
struct FakeClaudeSessions {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;

    /// scenario: the fake CLI's steps; empty for its default (answers every turn).
    explicit FakeClaudeSessions(std::vector<Json> const& scenario = {}) {
        test::show_warnings_only();
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        std::filesystem::create_directories(dir / "data");
        test::install_fake_claude(dir / "home/.local/bin");
        if (!scenario.empty()) {
            test::write_scenario(dir / "scenario.jsonl", scenario);
            ::setenv("FAKE_CLAUDE_SCENARIO", (dir / "scenario.jsonl").c_str(), 1);
        }
        test::isolate_git_config();
        repo = std::make_unique<test::GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("first");
        state = std::make_shared<AppState>(Database::open((dir / "data" / "ravelthorn.db").string()).value());
        shell->states().manage(state);
    }

    /// Starts a session of the fake CLI in the project itself.
    std::expected<SessionInfo, std::string> start(std::string const& name) {
        session::CreateSessionRequest request;
        request.project_path = repo->path().string();
        request.isolation = "shared";
        request.name = name;
        return session::create_session(app, *state, request);
    }

    /// Stops the session's CLI and forgets the session.
    void end(std::string const& session_id) { end_bench_session(*state, session_id); }
};

}  // namespace ravel::bench
