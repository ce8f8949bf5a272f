// A real agent CLI started as an ordinary session by the application, with
// the project-context tool bridge serving on its loopback port as start-up
// makes it and reporting every request it lets through; every log line of
// the test is kept, so a test can show that the session's capability went to
// the CLI alone.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "project_context/manager.h"
#include "project_context/tools/endpoint.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/storage_test_support.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::project_context::tools::bridge::test_support {

/// One request the bridge let through: whose capability sent it, and what.
struct Seen {
    CapabilityScope scope;
    std::string method;
};

/// Where method stands in methods; -1 when it is not there.
inline std::ptrdiff_t position(std::vector<std::string> const& methods, std::string_view method) {
    auto it = std::find(methods.begin(), methods.end(), method);
    return it == methods.end() ? -1 : it - methods.begin();
}

/// The application's state and bridge around one session of a real CLI.
struct BridgeSessionFixture : ::testing::Test {
    ravel::test::TempDir dir;
    std::filesystem::path project = dir / "project";
    ravel::test::ScopedEnv vars;
    std::shared_ptr<ravel::test::FakeShell> shell = std::make_shared<ravel::test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::shared_ptr<LoopbackMcpBridge> bridge;
    std::string session_id;

    std::optional<ravel::test::LogCapture> logs;

    /// Keeps every log line from here on, at every level the program writes.
    void capture_logs() {
        ::signal(SIGPIPE, SIG_IGN);
        logs.emplace(100'000);
    }

    /// The project (one commit), the database, the state, and project
    /// context with its bridge as start-up and the set-up routine make them.
    void open_application() {
        std::filesystem::create_directories(dir / "data");
        ravel::test::isolate_git_config();
        ravel::test::GitRepo repo(project);
        repo.write("README.md", "A repository for the session.\n");
        repo.commit_all("first");
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        auto manager = std::make_shared<ProjectContextManager>();
        state->project_context_manager = manager;
        auto started = LoopbackMcpBridge::start(manager, pool, {}, {},
                                                [this](CapabilityScope const& scope, RpcRequest const& request) {
                                                    std::lock_guard lock(seen_mutex_);
                                                    seen_.push_back({scope, request.method});
                                                });
        ASSERT_TRUE(started) << started.error();
        bridge = *started;
        *state->mcp_bridge.lock() = bridge;
    }

    void TearDown() override {
        std::unique_ptr<agents::AgentProcessHandle> handle;
        if (state) {
            auto handles = state->process_handles.lock();
            if (auto it = handles->find(session_id); it != handles->end()) {
                handle = std::move(it->second);
                handles->erase(it);
            }
        }
        if (handle) std::move(*handle).shutdown();
        if (bridge) bridge->shutdown();
        state.reset();
        ravel::test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, std::chrono::seconds(15));
        if (HasFailure() && logs)
            for (auto const& line : logs->lines()) std::cerr << line << "\n";
        logs.reset();
    }

    /// The methods the session's capability sent, in order.
    std::vector<std::string> methods_of(std::string const& id) const {
        std::lock_guard lock(seen_mutex_);
        std::vector<std::string> out;
        for (auto const& s : seen_)
            if (s.scope.session_id == id) out.push_back(s.method);
        return out;
    }
    std::vector<Seen> all_seen() const {
        std::lock_guard lock(seen_mutex_);
        return seen_;
    }

    /// Waits for the session's CLI to initialise and then list the tools, on
    /// its own capability only, scoped to the agent and the project.
    void expect_initialise_then_list(std::string const& agent_id) {
        bool const listed = ravel::test::eventually(
            [&] {
                auto const methods = methods_of(session_id);
                return position(methods, "initialize") >= 0 && position(methods, "tools/list") >= 0;
            },
            std::chrono::seconds(60));
        std::string trace;
        for (auto const& s : all_seen()) trace += s.scope.session_id + " " + s.method + "\n";
        ASSERT_TRUE(listed) << "the bridge saw:\n" << trace;
        auto const methods = methods_of(session_id);
        EXPECT_LT(position(methods, "initialize"), position(methods, "tools/list")) << trace;
        for (auto const& s : all_seen()) {
            EXPECT_EQ(s.scope.session_id, session_id) << "a request on another capability: " << s.method;
            EXPECT_EQ(s.scope.agent_id, agent_id);
            EXPECT_EQ(s.scope.project_root, std::filesystem::canonical(project).string());
        }
    }

    /// No log line or event of the application holds the text.
    void expect_neither_logged_nor_emitted(std::string const& text) {
        for (auto const& line : logs ? logs->lines() : std::vector<std::string>{})
            EXPECT_EQ(line.find(text), std::string::npos) << "logged: " << line;
        for (auto const& event : shell->events())
            EXPECT_EQ(dump_json(event.payload).find(text), std::string::npos) << "emitted: " << event.name;
    }

private:
    mutable std::mutex seen_mutex_;
    std::vector<Seen> seen_;
};

}  // namespace ravel::project_context::tools::bridge::test_support
