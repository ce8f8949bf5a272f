// The fixture of the session-start tests: an application state over a real
// database in a temporary data directory, a fake shell recording events, a
// real git repository, and a scripted agent adapter whose handles report
// whatever the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// What the scripted agent saw and what it does next.
struct ScriptedAgent {
    // Held while spawned and control_ids are appended to. The shutdown paths count without it,
    // which is why that counter is atomic.
    std::mutex mutex;
    // Holds the config of each attempt, including those that then fail with spawn_error.
    std::vector<agents::SessionConfig> spawned;
    std::optional<std::string> detect_error;   ///< detect_binary fails with it
    std::optional<std::string> spawn_error;    ///< spawn_session fails with it
    bool exits_at_once = false;                ///< the handle reports a stopped process
    std::atomic<int> shutdowns{0};
    /// Runs inside send_control_request_with_id (before it answers).
    std::function<void(std::string const& id)> on_control_request;
    std::vector<std::string> control_ids;
    // Set only for agent kinds other than Claude Code and Codex, which use the base class's
    // initialization instead.
    bool initialized = false;
};

/// A handle of the scripted agent.
class ScriptedHandle final : public agents::AgentProcessHandle {
public:
    ScriptedHandle(agents::AgentId agent, std::string session, std::shared_ptr<ScriptedAgent> script)
        : agent_(agent), session_(std::move(session)), script_(std::move(script)) {}

    agents::AgentId agent_id() const override { return agent_; }
    std::string const& session_id() const override { return session_; }
    // Asks the shared script each time, so changing the flag affects handles that already exist as
    // well as later ones.
    bool is_running() const override { return !script_->exits_at_once; }
    agents::AgentResult<void> send_user_message(std::string) override { return {}; }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload p) override {
        // Goes through the variant with an id, so the hook and the recording work the same for
        // both; the fixed id shows that the caller did not choose one.
        return send_control_request_with_id("req_handle_chosen", std::move(p));
    }
    agents::AgentResult<std::string> send_control_request_with_id(std::string id,
                                                                  agents::ControlRequestPayload) override {
        // Called before the lock is taken, so the hook may lock the script itself; std::mutex is
        // not recursive. While it runs, the id is not yet in control_ids.
        if (script_->on_control_request) script_->on_control_request(id);
        std::lock_guard lock(script_->mutex);
        script_->control_ids.push_back(id);
        return id;
    }
    agents::AgentResult<void> initialize_capabilities() override {
        // These two kinds run the real base implementation. The others only leave a mark that the
        // call arrived.
        if (agent_ == agents::AgentId::ClaudeCode || agent_ == agents::AgentId::Codex)
            return agents::AgentProcessHandle::initialize_capabilities();
        script_->initialized = true;
        return {};
    }
    agents::AgentResult<void> apply_mode(agents::SessionMode) override { return {}; }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    agents::AgentResult<void> send_user_message_before_deadline(std::string,
                                                                std::chrono::steady_clock::time_point) override {
        return {};
    }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        // The closure keeps its own shared pointer, so it can still run after the handle is
        // destroyed; capturing this would leave it dangling.
        auto script = script_;
        return agents::DetachedShutdown([script]() -> std::expected<void, std::string> {
            ++script->shutdowns;
            return {};
        });
    }
    std::string process_registry_generation() const override { return "gen-1"; }
    // Can only be called on an expiring handle. It raises the same counter as the detached
    // shutdown, so tests see one total for both paths.
    void shutdown() && override { ++script_->shutdowns; }

private:
    agents::AgentId agent_;
    std::string session_;
    std::shared_ptr<ScriptedAgent> script_;
};

/// The adapter of the scripted agent (for any agent kind).
class ScriptedAdapter final : public agents::AgentAdapter {
public:
    ScriptedAdapter(agents::AgentId agent, std::shared_ptr<ScriptedAgent> script)
        : agent_(agent), script_(std::move(script)) {
        // The other capabilities keep their default values.
        caps_.agent_id = agent;
    }
    agents::AgentId agent_id() const override { return agent_; }
    agents::AgentCapabilitySet const& capabilities() const override { return caps_; }
    agents::AgentResult<std::string> detect_binary() const override {
        if (script_->detect_error) return std::unexpected(agents::AgentError::binary_not_found(*script_->detect_error));
        // Stands for a found binary; the scripted adapter never launches it.
        return std::string("/bin/true");
    }
    agents::AgentResult<std::unique_ptr<agents::AgentProcessHandle>> spawn_session(
        agents::AppHandle const&, std::string, std::optional<std::uint16_t>,
        agents::SessionConfig&& config) const override {
        {
            std::lock_guard lock(script_->mutex);
            // Recorded before the scripted failure is checked, so a test can inspect the config of
            // a spawn that failed. The config is copied, not moved, because its session id is
            // still needed for the handle.
            script_->spawned.push_back(config);
        }
        if (script_->spawn_error) return std::unexpected(agents::AgentError::spawn_failed(*script_->spawn_error));
        return std::make_unique<ScriptedHandle>(agent_, config.session_id, script_);
    }
    std::vector<agents::DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const&) const override {
        return {};
    }

private:
    agents::AgentId agent_;
    std::shared_ptr<ScriptedAgent> script_;
    agents::AgentCapabilitySet caps_;
};

// Members are built in the order they are declared, so the shell and the pool must stay above the
// command context that is made from them. State and repository start out empty and are filled in
// by SetUp, so helpers that use them work only after it has run. Tests steer the agent through the
// shared script and read back what it recorded.
struct SessionStartFixture : ::testing::Test {
    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    std::unique_ptr<GitRepo> repo;
    // Builds a new adapter for each lookup, but all of them share the one script. The agent member
    // is read when the lookup is called, not when it is created.
    session::AdapterLookup adapters = [this](agents::AgentId id) -> std::shared_ptr<agents::AgentAdapter const> {
        return std::make_shared<ScriptedAdapter>(id, agent);
    };

    void SetUp() override {
        isolate_git_config();
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "home");
        // Set before the database and the application state are created, so that code reading
        // these variables stays inside the temporary directory.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string());
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        // A fatal failure here ends SetUp with no state, and GoogleTest then skips the test body.
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->write("app/main.txt", "main\n");
        // The repository needs a commit before a worktree can be branched from it or HEAD can be
        // resolved.
        repo->commit_all("first");
    }

    // Worktree isolation is the default here; the other fields keep their own defaults unless the
    // test changes them.
    session::CreateSessionRequest request(std::string isolation = "worktree") {
        session::CreateSessionRequest r;
        r.project_path = repo->path().string();
        r.isolation = std::move(isolation);
        return r;
    }

    std::expected<SessionInfo, std::string> start(session::CreateSessionRequest const& r) {
        return session::create_session(app, *state, r, adapters);
    }

    /// The percentages of the progress events of a session, in order.
    std::vector<int> progress(std::string const& id) const {
        std::vector<int> out;
        // The session id is part of the event name, so progress of other sessions is not mixed in.
        for (auto const& e : shell->events("session-start-progress-" + id)) out.push_back(e.payload["percent"].get<int>());
        return out;
    }

    // Returns the first column of each row as text. The database guard is held until the rows are
    // read, and a step that fails ends the list just as the last row does.
    std::vector<std::string> rows(std::string const& sql) {
        std::vector<std::string> out;
        auto guard = state->db->lock();
        EXPECT_TRUE(guard);
        auto stmt = guard->conn().prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
        return out;
    }

    bool live(std::string const& id) { return state->sessions.lock()->contains(id); }
    bool branch_exists(std::string const& branch) {
        // The full refs/heads/ prefix keeps a tag or remote branch of the same name from matching.
        // A missing branch gives a non-zero exit code, not a test failure.
        return repo->try_git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).code == 0;
    }
    /// The managed checkouts registered with the repository.
    std::size_t linked_checkouts() {
        std::string listing = repo->git({"worktree", "list", "--porcelain"});
        std::size_t n = 0;
        // Each checkout in the porcelain listing opens with a "worktree " line. Stepping one
        // character past a match keeps find from returning the same one again.
        for (std::size_t at = 0; (at = listing.find("worktree ", at)) != std::string::npos; ++at) ++n;
        // Git lists the main checkout too, so it is taken off: one linked worktree gives two
        // entries and a result of 1.
        return n - 1;
    }
};

}  // namespace ravel::test
