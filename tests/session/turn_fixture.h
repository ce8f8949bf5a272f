// The fixture of the session-turn tests: an application state over a real
// database in a temporary data directory (HOME and the data directory point
// there, so the worktree lifecycle lock file does too), a Team registry, a
// task pool, and scriptable agent handles published as live. Every test
// checks that its locks were taken in the documented order.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>
#include <string>

#include "app_state/app_state.h"
#include "settings/project_context_hook.h"
#include "approval/approval_server_state.h"
#include "fake_cli/fake_cli_support.h"
#include "project_context/session_runtime.h"
#include "runtime/task_pool.h"
#include "session/lock_ranks.h"
#include "session/fake_agent_handle.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "team/team_registry.h"

namespace ravel::session::test_support {

// Members are destroyed in reverse order, so the pool, the registry and this fixture's hold on the
// state go before the environment and the directory. Keep dir and env declared first: the database
// file lies inside dir.
struct TurnFixture : ::testing::Test {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    std::shared_ptr<AppState> state;
    TeamRegistry teams;
    TaskPool pool;
    // A baseline instead of zero, taken while the fixture is constructed: violations counted
    // before this test are not blamed on it, while those made during SetUp are.
    std::uint64_t rank_violations_before = lock_rank_violations();

    // The environment is set before the database and the state are made, so anything they read
    // from it already points into dir. A failed assertion here leaves state null; gtest then skips
    // the test body but still runs TearDown, which does not touch state.
    void SetUp() override {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "data");
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .unset("RAVELTHORN_HOME");
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
    }

    void TearDown() override {
        // The pool is shut down before the counts are compared, so violations recorded up to the
        // end of the shutdown count against this test.
        pool.shutdown();
        EXPECT_EQ(lock_rank_violations(), rank_violations_before) << "a lock was taken out of its documented order";
    }

    /// Publishes a live handle for the session (with a live record when
    /// status is given).
    FakeAgentHandle& live(std::string const& id, AgentId kind = AgentId::ClaudeCode) {
        auto handle = std::make_unique<FakeAgentHandle>(id, kind);
        // Taken before the move below: the handle stays at its address when its owner changes, so
        // the reference holds for as long as the map keeps this handle.
        FakeAgentHandle& raw = *handle;
        // A second call with the same id replaces the earlier handle, so don't go on using the
        // reference the first call returned. The guard is a temporary, released at the end of the
        // statement, and no lock is held on return.
        state->process_handles.lock()->insert_or_assign(id, std::move(handle));
        return raw;
    }

    // Fields other than the id, path and status keep their SessionInfo defaults, and an existing
    // record of that id is replaced whole, not merged.
    void record(std::string const& id, SessionStatus status, std::string project = "/nonexistent/project") {
        SessionInfo info;
        info.id = id;
        info.project_path = std::move(project);
        info.status = status;
        state->sessions.lock()->insert_or_assign(id, std::move(info));
    }

    /// Runs SQL on the database (rows the tests need).
    void sql(std::string const& text) {
        auto guard = state->db->lock();
        // An assertion that fails in this helper returns from the helper alone; the test records
        // the failure and carries on.
        ASSERT_TRUE(guard);
        auto done = guard->conn().execute_batch(text);
        ASSERT_TRUE(done) << done.error().message;
    }

    // The run row is inserted with OR IGNORE so that several sessions can be put under the one run
    // 'run'. The session id is pasted into the SQL text, so it must not contain a single quote.
    void orchestration_owns(std::string const& session_id) {
        sql("INSERT OR IGNORE INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, "
            "created_at, updated_at) VALUES ('run', '/p', 'key', 'o', '{}', 'running', 0, 0);"
            "INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, created_at) "
            "VALUES ('" + session_id + "', 'run', 'n', 1, 'agent_turn', 0);");
    }

    std::size_t pending_requests() { return state->pending_control_requests.lock()->size(); }
    std::size_t ack_waiters() { return state->pending_mode_acks.lock()->size(); }
    // Gives nullopt for a session without an entry, which keeps "no mode recorded" apart from
    // every real mode. The mode is copied out while the guard is held.
    std::optional<SessionMode> recorded_mode(std::string const& id) {
        auto modes = state->session_modes.lock();
        auto it = modes->find(id);
        if (it == modes->end()) return std::nullopt;
        return it->second;
    }
};

/// Project context that compiles one cited packet for every prompt and keeps
/// the bootstrap marks, delivery records and activity it is given.
class PacketProjectContext final : public ProjectContextHook, public project_context::SessionRuntime {
public:
    // The object serves as its own runtime, so the pointer is good for as long as the hook itself
    // lives.
    project_context::SessionRuntime* session_runtime() override { return this; }
    bool is_enabled() override { return true; }
    void remember_app_handle(CommandContext const&) override {}
    std::uint32_t automatic_context_budget_chars() override { return 12000; }
    std::uint32_t combined_context_budget_chars() override { return 24000; }
    std::expected<project_context::SessionActivation, project_context::ProjectContextError> activate_session(
        std::string const&, std::string const&, std::optional<std::string> const&) override {
        // Activation fails for every session, so a test using this class exercises the path
        // without an activated session.
        return std::unexpected(project_context::ProjectContextError{project_context::ErrorClass::Disabled, "not used"});
    }
    bool release_session(std::string const&) override { return false; }
    void clear_verification_evidence(std::string const&) override {}
    // The request is ignored: each call gives the same text with the single citation "cit-1",
    // which lets tests compare against fixed values.
    project_context::CompileResult compile_for_prompt(project_context::PromptCompileRequest const&) override {
        return project_context::CompiledPacket{"- the build uses ninja", {project_context::Citation{.id = "cit-1"}}};
    }
    bool bootstrap_was_delivered(std::string const& session_id) override { return bootstrapped.contains(session_id); }
    // Marking twice changes nothing, and release_session() does not clear the mark.
    void mark_bootstrap_delivered(std::string const& session_id) override { bootstrapped.insert(session_id); }
    void note_citation_turn_event(std::string const&, std::vector<std::string> const& ids) override {
        // Ids are appended in call order with duplicates kept, so a citation noted twice shows up
        // twice.
        cited.insert(cited.end(), ids.begin(), ids.end());
    }
    void record_automatic_delivery(std::string const&, std::vector<project_context::Citation> const&,
                                   std::uint64_t injected_chars) override {
        delivered_chars.push_back(injected_chars);
    }

    void note_turn_activity(std::string const& session_id) override { turn_activity.push_back(session_id); }
    void note_activity_at(std::string_view signal, std::chrono::steady_clock::time_point) override {
        signals.emplace_back(signal);
    }

    // These records are written without a lock, so read them once no other thread can still be
    // calling the hook.
    std::set<std::string> bootstrapped;
    std::vector<std::string> cited;
    std::vector<std::uint64_t> delivered_chars;
    std::vector<std::string> turn_activity;
    std::vector<std::string> signals;
};

/// "An orchestration-owned session cannot be {action} through ...".
inline std::string owned_refusal(std::string const& action) {
    return "An orchestration-owned session cannot be " + action +
           " through the generic session lifecycle; manage or cancel its orchestration run instead";
}

}  // namespace ravel::session::test_support
