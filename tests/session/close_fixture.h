// The fixture of the session close and teardown tests: an application state
// over a real database and ownership ledger in a temporary data directory, a
// managed worktrees root, a recording shell, the terminal pool and language
// services, and agent handles that own a real child process registered in
// the ledger under their session, so that absence proofs are real.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "language_services/language_service_manager.h"
#include "process/group_shutdown.h"
#include "process/ownership_ledger.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "session/close_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_queries.h"
#include "storage/session_store.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "terminal/terminal_pool.h"
#include "worktree/worktree_creation.h"

namespace ravel::session {

inline void PrintTo(CloseSessionResult const& r, std::ostream* os) {
    *os << "{processClosed: " << r.process_closed << ", sessionPersisted: " << r.session_persisted
        << ", worktreeSweep: " << (r.worktree_sweep ? std::string(close_sweep_json_text(*r.worktree_sweep)) : "null")
        << ", error: " << r.error.value_or("null") << "}";
}

}  // namespace ravel::session

namespace ravel::session::close_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// True while pid names a process that is not a zombie.
inline bool alive(pid_t pid) {
    auto st = proc::read_stat(pid);
    return st && !st->zombie();
}

/// A real child (sleep) leading its own group and registered in the ledger
/// for a session, as an agent process is.
struct OwnedChild {
    Child child;
    std::optional<pid_tracker::ProcessRegistration> registration;
    pid_t pid = 0;

    static std::shared_ptr<OwnedChild> start(std::string const& session_id, fs::path const& workspace) {
        auto owned = std::make_shared<OwnedChild>();
        SpawnOptions o{.argv = {"/bin/sh", "-c", "exec sleep 300"}};
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto child = spawn(o);
        if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
        owned->child = std::move(*child);
        owned->pid = owned->child.pid();
        auto reg = pid_tracker::register_session_workspace(static_cast<std::uint32_t>(owned->pid),
                                                           pid_tracker::OwnedProcessKind::ClaudeSession, session_id,
                                                           workspace);
        if (!reg) throw std::runtime_error("register failed: " + reg.error().message());
        owned->registration = std::move(*reg);
        return owned;
    }

    /// Kills and reaps the child; settles its record unless told to keep it.
    void stop(bool keep_record = false) {
        if (!child.reaped()) {
            child.signal(SIGKILL);
            (void)child.wait();
        }
        if (!keep_record && registration) (void)pid_tracker::complete_exit(*registration);
    }
};

/// What a test makes a handle do.
struct HandleScript {
    std::string generation = uuid_v4();
    bool keep_record = false;        ///< the shutdown leaves the ledger record behind
    bool throw_in_shutdown = false;  ///< the shutdown fails by exception
    std::optional<std::string> prepare_error;
    std::optional<std::string> teardown_error;
    std::function<void()> during_teardown;  ///< runs inside the detached teardown
    std::function<void()> during_shutdown;  ///< runs inside shutdown()
    std::atomic<int> shutdowns{0};
};

/// An agent handle that owns a real registered child.
class OwnedProcessHandle final : public agents::AgentProcessHandle {
public:
    OwnedProcessHandle(std::string session_id, std::shared_ptr<OwnedChild> child, std::shared_ptr<HandleScript> script)
        : session_id_(std::move(session_id)), child_(std::move(child)), script_(std::move(script)) {}
    ~OwnedProcessHandle() override {
        // A dropped handle never leaves its child running.
        if (!child_->child.reaped()) child_->stop(script_->keep_record);
    }

    agents::AgentId agent_id() const override { return agents::AgentId::ClaudeCode; }
    std::string const& session_id() const override { return session_id_; }
    bool is_running() const override { return !child_->child.reaped(); }
    agents::AgentResult<void> send_user_message(std::string) override { return {}; }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload) override { return "req"; }
    agents::AgentResult<void> apply_mode(agents::SessionMode) override { return {}; }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    agents::AgentResult<void> send_user_message_before_deadline(std::string,
                                                                std::chrono::steady_clock::time_point) override {
        return {};
    }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        if (script_->prepare_error) return std::unexpected(*script_->prepare_error);
        return agents::DetachedShutdown([child = child_, script = script_]() -> std::expected<void, std::string> {
            if (script->during_teardown) script->during_teardown();
            ++script->shutdowns;
            child->stop(script->keep_record);
            if (script->teardown_error) return std::unexpected(*script->teardown_error);
            return {};
        });
    }
    std::string process_registry_generation() const override { return script_->generation; }
    void shutdown() && override {
        ++script_->shutdowns;
        if (script_->during_shutdown) script_->during_shutdown();
        if (script_->throw_in_shutdown) throw std::runtime_error("shutdown exploded");
        child_->stop(script_->keep_record);
    }

private:
    std::string session_id_;
    std::shared_ptr<OwnedChild> child_;
    std::shared_ptr<HandleScript> script_;
};

struct CloseFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedEnv env;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    TerminalPool terminals;
    LanguageServiceManager languages;
    std::vector<std::shared_ptr<OwnedChild>> children;

    void SetUp() override {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "data");
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string());
        test::isolate_git_config();
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        state->approval_state = std::make_shared<ApprovalServerState>();
        shell->states().manage(state);
    }

    void TearDown() override {
        for (auto& c : children) c->stop();
        pool.shutdown();
    }

    /// A live handle with a real child, published for the session.
    std::shared_ptr<HandleScript> publish(std::string const& session_id, fs::path const& workspace = {}) {
        auto [handle, script] = make_handle(session_id, workspace);
        state->process_handles.lock()->insert_or_assign(session_id, std::move(handle));
        return script;
    }

    /// A handle with a real child, not published anywhere.
    std::pair<std::unique_ptr<agents::AgentProcessHandle>, std::shared_ptr<HandleScript>> make_handle(
        std::string const& session_id, fs::path const& workspace = {}) {
        auto child = OwnedChild::start(session_id, workspace.empty() ? dir.path() : workspace);
        children.push_back(child);
        auto script = std::make_shared<HandleScript>();
        return {std::make_unique<OwnedProcessHandle>(session_id, child, script), script};
    }

    std::unique_ptr<test::GitRepo> repo;

    /// A project repository with one commit on main.
    fs::path project() {
        if (!repo) {
            repo = std::make_unique<test::GitRepo>(dir / "project");
            repo->write("a.txt", "a\n");
            repo->commit_all("base");
        }
        return repo->path();
    }

    /// A managed checkout of the project on a new branch.
    fs::path checkout(std::string const& branch) {
        auto made = worktree::create_worktree(project(), branch, std::nullopt);
        EXPECT_TRUE(made) << (made ? "" : made.error().message + " " + made.error().raw);
        return made ? fs::path(made->path) : fs::path();
    }

    /// Runs SQL on the database.
    void sql(std::string const& text) {
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        auto done = guard->conn().execute_batch(text);
        ASSERT_TRUE(done) << done.error().message;
    }

    /// Records the session as owned by an orchestration run.
    void own_by_orchestration(std::string const& session_id) {
        sql("INSERT OR IGNORE INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, "
            "created_at, updated_at) VALUES ('run', '/p', 'key', 'o', '{}', 'running', 0, 0);"
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('" +
            session_id + "', 'run', 'n', 1, 'agent_turn', 0);");
    }

    /// The pid of the n-th child started by this test.
    pid_t child_pid(std::size_t n) const { return children.at(n)->pid; }

    bool published(std::string const& session_id) { return state->process_handles.lock()->contains(session_id); }

    /// Stores a session row (status and isolation as given).
    void store(PersistedSession const& row) {
        NewSession n{row.id,
                     row.name.empty() ? "s" : row.name,
                     row.project_path,
                     row.status,
                     "2026-01-01T00:00:00Z",
                     row.model,
                     0,
                     row.agent_id.empty() ? "claude_code" : row.agent_id};
        ASSERT_TRUE(insert_session(*state->db, n));
        if (row.isolation == "worktree") {
            ASSERT_TRUE(set_session_worktree(*state->db, row.id, "worktree", row.worktree_path, row.branch));
        }
        if (row.base_tree_sha) {
            ASSERT_TRUE(set_session_base_tree_sha(*state->db, row.id, row.base_tree_sha));
        }
        if (row.cli_session_id) {
            ASSERT_TRUE(set_cli_session_id(*state->db, row.id, *row.cli_session_id));
        }
        ASSERT_TRUE(update_session_status(*state->db, row.id, row.status));
    }

    /// A live session record.
    void remember(SessionInfo info) { state->sessions.lock()->insert_or_assign(info.id, std::move(info)); }

    /// The stored row of the session, if any.
    std::optional<PersistedSession> row(std::string const& id) {
        auto rows = list_sessions(*state->db);
        EXPECT_TRUE(rows) << rows.error().message();
        if (rows)
            for (auto& r : *rows)
                if (r.id == id) return r;
        return std::nullopt;
    }
};

}  // namespace ravel::session::close_test
