// The fixture of the helper-session and Team session tests: an application
// state over a real database and ledger in a temporary data directory, a
// fake shell, and an adapter registry of scripted agents whose handles
// record what is asked of them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel::test::helper_agents {

/// What a scripted agent kind was asked and how its next handles behave.
struct AgentScript {
    // Guards spawned and calls. The plain settings below are read without it, so set them before
    // other threads use the script. Adapter and handles share one script, so a later change also
    // affects handles already spawned.
    std::mutex mutex;
    // One copy for each spawn attempt, including attempts that spawn_error makes fail.
    std::vector<agents::SessionConfig> spawned;
    std::vector<std::string> calls;  ///< "op:arg" of every handle operation
    std::optional<std::string> spawn_error;
    bool running = true;              ///< handles report a running process
    // When false, detached_set_codex_policy returns nullopt, which lets a test drive its caller
    // without detached work.
    bool offers_policy_update = true;  ///< detached Codex policy updates are offered
    // When set, the direct and the detached policy update both fail with this text as a protocol
    // error.
    std::optional<std::string> policy_error;
    std::optional<std::string> thread_after_spawn;  ///< reported as the live CLI id on spawn
    // Counts direct shutdowns and detached ones that were actually run. It is atomic because it is
    // raised without the mutex.
    std::atomic<int> shutdowns{0};

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<agents::SessionConfig> configs() {
        std::lock_guard lock(mutex);
        return spawned;
    }
};

/// A handle of a scripted agent.
class ScriptHandle final : public agents::AgentProcessHandle {
public:
    ScriptHandle(agents::AgentId agent, std::string session, std::shared_ptr<AgentScript> script)
        : agent_(agent), session_(std::move(session)), script_(std::move(script)) {}

    agents::AgentId agent_id() const override { return agent_; }
    std::string const& session_id() const override { return session_; }
    // Read from the script at each call, so a test can make a spawned agent look ended by clearing
    // the flag.
    bool is_running() const override { return script_->running; }
    // Messages are accepted but leave no entry in calls.
    agents::AgentResult<void> send_user_message(std::string) override { return {}; }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload) override {
        return std::string("req");
    }
    agents::AgentResult<void> apply_mode(agents::SessionMode mode) override {
        script_->record("apply_mode:" + std::string(agents::session_mode_text(mode)));
        return {};
    }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    agents::AgentResult<void> set_codex_policy(agents::CodexSessionPolicy policy) override {
        // Recorded before the error is looked at, so a refused update still appears. Only the
        // sandbox part of the policy is noted.
        script_->record("set_codex_policy:" + std::string(agents::codex_sandbox_text(policy.sandbox)));
        if (script_->policy_error) return std::unexpected(agents::AgentError::protocol(*script_->policy_error));
        return {};
    }
    std::optional<agents::DetachedWork<void>> detached_set_codex_policy(agents::CodexSessionPolicy policy) override {
        if (!script_->offers_policy_update) return std::nullopt;
        // The work captures the script rather than this, so it stays valid if it runs after the
        // handle is gone.
        auto script = script_;
        return agents::DetachedWork<void>([script, policy]() -> agents::AgentResult<void> {
            // Written when the work runs, not when it is requested. The separate prefix lets a
            // test tell this path from set_codex_policy.
            script->record("detached_policy:" + std::string(agents::codex_sandbox_text(policy.sandbox)));
            if (script->policy_error) return std::unexpected(agents::AgentError::protocol(*script->policy_error));
            return {};
        });
    }
    std::optional<agents::DetachedWork<void>> detached_set_codex_multi_agent(bool enabled) override {
        auto script = script_;
        // Offered whatever offers_policy_update says, since that switch covers the policy alone.
        return agents::DetachedWork<void>([script, enabled]() -> agents::AgentResult<void> {
            script->record(std::string("detached_multi_agent:") + (enabled ? "on" : "off"));
            return {};
        });
    }
    agents::AgentResult<void> set_codex_multi_agent(bool enabled) override {
        script_->record(std::string("set_codex_multi_agent:") + (enabled ? "on" : "off"));
        return {};
    }
    agents::AgentResult<void> set_codex_service_tier(std::optional<std::string> tier) override {
        script_->record("set_codex_service_tier:" + tier.value_or("none"));
        return {};
    }
    agents::AgentResult<void> send_user_message_before_deadline(std::string,
                                                                std::chrono::steady_clock::time_point) override {
        return {};
    }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        auto script = script_;
        return agents::DetachedShutdown([script]() -> std::expected<void, std::string> {
            // Counted when the work runs; preparing a shutdown without running it leaves the count
            // as it was.
            ++script->shutdowns;
            return {};
        });
    }
    // Differs by session: a handle for "s1" answers "generation-s1".
    std::string process_registry_generation() const override { return "generation-" + session_; }
    void shutdown() && override { ++script_->shutdowns; }

private:
    agents::AgentId agent_;
    std::string session_;
    std::shared_ptr<AgentScript> script_;
};

/// A scripted agent kind.
class ScriptAdapter final : public agents::AgentAdapter {
public:
    ScriptAdapter(agents::AgentId agent, bool developer_instructions, std::shared_ptr<AgentScript> script)
        : script_(std::move(script)) {
        // The kind is kept only in the capabilities, and agent_id() reads it back from there.
        caps_.agent_id = agent;
        caps_.supports_developer_instructions = developer_instructions;
    }
    agents::AgentId agent_id() const override { return caps_.agent_id; }
    agents::AgentCapabilitySet const& capabilities() const override { return caps_; }
    agents::AgentResult<std::string> detect_binary() const override { return std::string("/usr/bin/true"); }
    // Notes the config first, then applies the scripted outcome: an error ends the spawn,
    // otherwise the live CLI id is published if one is set, and a handle sharing this script is
    // returned.
    agents::AgentResult<std::unique_ptr<agents::AgentProcessHandle>> spawn_session(
        agents::AppHandle const& app, std::string, std::optional<std::uint16_t>,
        agents::SessionConfig&& config) const override {
        {
            // The inner scope releases the script's mutex before the session id map is locked
            // below, so the two locks are never held together here. The config is copied, not
            // moved, because its session_id is still needed.
            std::lock_guard lock(script_->mutex);
            script_->spawned.push_back(config);
        }
        if (script_->spawn_error) return std::unexpected(agents::AgentError::spawn_failed(*script_->spawn_error));
        // The id is stored before the handle is returned, so the caller can already find it once
        // the spawn succeeds. An earlier id for the same session is replaced. Without a managed
        // AppState this step is skipped.
        if (script_->thread_after_spawn) {
            if (auto state = app.shell.state<AppState>())
                state->cli_session_ids.lock()->insert_or_assign(config.session_id, *script_->thread_after_spawn);
        }
        return std::unique_ptr<agents::AgentProcessHandle>(
            std::make_unique<ScriptHandle>(caps_.agent_id, config.session_id, script_));
    }
    std::vector<agents::DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const&) const override {
        return {};
    }

private:
    agents::AgentCapabilitySet caps_;
    std::shared_ptr<AgentScript> script_;
};

/// The application state, shell, pool and scripted agents of one test.
struct HelperAgentsFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the directory outlives the state, pool and shell
    // that are set up on top of it.
    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<FakeShell> shell;
    TaskPool pool{TaskPool::Options{.name = "helpers"}};
    // Optional because it needs the shell, which exists only once SetUp has made the directories.
    std::optional<CommandContext> app;
    std::shared_ptr<AppState> state;
    std::shared_ptr<AgentScript> claude = std::make_shared<AgentScript>();
    std::shared_ptr<AgentScript> codex = std::make_shared<AgentScript>();
    std::shared_ptr<AgentScript> opencode = std::make_shared<AgentScript>();
    std::optional<agents::AdapterRegistry> adapters;

    void SetUp() override {
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "tmp");
        // Set before the shell and database are created, so that code reading these variables
        // finds the test's own directories.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("TMPDIR", (dir / "tmp").string());
        shell = std::make_shared<FakeShell>(dir / "data", dir / "logs");
        app.emplace(CommandContext{*shell, pool});
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        // A failed assertion here leaves SetUp early, and gtest then skips the test body, so tests
        // need not check state or adapters for null.
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        // This registration is what lets ScriptAdapter::spawn_session find the state through the
        // shell.
        shell->states().manage(state);
        // OpenCode is the one kind scripted without support for developer instructions, so tests
        // can cover both cases.
        adapters.emplace(std::vector<std::shared_ptr<agents::AgentAdapter const>>{
            std::make_shared<ScriptAdapter>(agents::AgentId::ClaudeCode, true, claude),
            std::make_shared<ScriptAdapter>(agents::AgentId::Codex, true, codex),
            std::make_shared<ScriptAdapter>(agents::AgentId::OpenCode, false, opencode)});
    }

    // Stops the pool while state and scripts still exist, before the members are destroyed.
    void TearDown() override { pool.shutdown(); }
};

}  // namespace ravel::test::helper_agents
