// The fixture of the Team effects tests: an application state over a real
// database, the shell double recording "team:event" / "team:state", the
// native event listeners, a Team registry with one live run (a lead and two
// workers on the board, their Team rows stored) and scriptable member agents.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_error.h"
#include "agents/agent_interfaces.h"
#include "agents/emission/session_event_listeners.h"
#include "app_state/app_state.h"
#include "json/json.h"
#include "runtime/task_pool.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/private_home.h"
#include "support/temp_dir.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace ravel::team_effects::test {

/// The refusal of a result, or "<succeeded>".
template <class T>
std::string refusal(std::expected<T, std::string> const& result) {
    return result ? std::string("<succeeded>") : result.error();
}

/// A member's agent: records prompts and cancellations, reports idleness.
class MemberAgent final : public agents::AgentProcessHandle {
public:
    // The id doubles as the session id that session_id() hands back by reference, so it lives as
    // long as the agent does.
    explicit MemberAgent(std::string id) : id_(std::move(id)) {}
    // Atomic because tests write it while detached work may read it on another thread. An agent
    // starts out idle, so a test that needs a member in mid-turn sets this to false before it
    // posts an event.
    std::atomic<bool> idle{true};
    // Counts cancellations that were carried out through the detached route. cancel_turn()
    // succeeds without touching it.
    std::atomic<int> cancels{0};
    std::optional<std::string> refuse;  ///< set before use: sends fail with it
    bool codex_settings = false;        ///< set before use: offers the detached Codex settings
    std::optional<std::string> refuse_settings;  ///< set before use: settings fail with it
    std::function<void()> on_cancel;             ///< set before use: what a cancellation reports

    /// The detached settings applied, in order ("multi:on", "policy:read-only", ...).
    std::vector<std::string> settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    // Returns a copy made under the lock, so a test can poll it while prompts are still being
    // delivered on another thread.
    std::vector<std::string> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }

    agents::AgentId agent_id() const override { return agents::AgentId::Codex; }
    std::string const& session_id() const override { return id_; }
    bool is_running() const override { return true; }
    // A refusal returns before anything is recorded, so prompts() lists accepted messages and
    // nothing else, in the order they were accepted.
    agents::AgentResult<void> send_user_message(std::string message) override {
        if (refuse) return std::unexpected(agents::AgentError::send_failed(*refuse));
        std::lock_guard lock(mutex_);
        prompts_.push_back(std::move(message));
        return {};
    }
    agents::AgentResult<void> send_tool_result(std::string, bool) override { return {}; }
    agents::AgentResult<std::string> send_control_request(agents::ControlRequestPayload) override { return {}; }
    agents::AgentResult<void> apply_mode(agents::SessionMode) override { return {}; }
    agents::AgentResult<void> cancel_turn() override { return {}; }
    // Building the work cancels nothing: the count goes up when the work is run, and on_cancel
    // follows the increment. The closure keeps a bare pointer to this agent, so the agent must
    // outlive the work.
    std::optional<agents::DetachedWork<void>> detached_cancel_turn() override {
        return agents::DetachedWork<void>([this]() -> agents::AgentResult<void> {
            ++cancels;
            if (on_cancel) on_cancel();
            return {};
        });
    }
    // Reads the flag when the work runs, not when it is handed out, so a test can still change the
    // answer in between.
    std::optional<agents::DetachedWork<bool>> detached_is_turn_idle() override {
        return agents::DetachedWork<bool>([this]() -> agents::AgentResult<bool> { return idle.load(); });
    }
    std::optional<agents::DetachedWork<void>> detached_set_codex_multi_agent(bool enabled) override {
        return setting(enabled ? "multi:on" : "multi:off");
    }
    std::optional<agents::DetachedWork<void>> detached_set_codex_policy(agents::CodexSessionPolicy policy) override {
        return setting(std::string("policy:") + std::string(agents::codex_sandbox_text(policy.sandbox)));
    }
    // The deadline is ignored, so a send through this route can fail through `refuse` but cannot
    // time out.
    agents::AgentResult<void> send_user_message_before_deadline(std::string message,
                                                                std::chrono::steady_clock::time_point) override {
        return send_user_message(std::move(message));
    }
    std::expected<agents::DetachedShutdown, std::string> prepare_detached_shutdown() override {
        return agents::DetachedShutdown([]() -> std::expected<void, std::string> { return {}; });
    }
    std::string process_registry_generation() const override { return "test"; }
    void shutdown() && override {}

private:
    // Offers no work at all unless codex_settings is set, which is how an agent without these
    // settings looks to its caller. With it set, refusal is decided when the work runs, and a
    // refused setting is not recorded. The text is captured by value because the caller's string
    // is gone by then, and it is copied into the list, so running the work twice records it twice.
    std::optional<agents::DetachedWork<void>> setting(std::string what) {
        if (!codex_settings) return std::nullopt;
        return agents::DetachedWork<void>([this, what = std::move(what)]() -> agents::AgentResult<void> {
            if (refuse_settings) return std::unexpected(agents::AgentError::send_failed(*refuse_settings));
            std::lock_guard lock(mutex_);
            settings_.push_back(what);
            return {};
        });
    }

    std::string id_;
    // Guards both lists below. It is mutable so that the const readers can take it.
    mutable std::mutex mutex_;
    std::vector<std::string> prompts_;
    std::vector<std::string> settings_;
};

// Holds what the tests share. Declaration order matters here: `app` refers to the shell and the
// pool, so both come before it, and the private home is set up before everything else. `state`
// stays null until SetUp has opened the database, so the helpers that use it work from SetUp
// onwards.
struct TeamEffectsFixture : ::testing::Test {
    ravel::test::PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    ravel::test::TempDir dir;
    TaskPool pool;
    std::shared_ptr<ravel::test::FakeShell> shell = std::make_shared<ravel::test::FakeShell>();
    std::shared_ptr<AppState> state;
    std::shared_ptr<TeamRegistry> teams = std::make_shared<TeamRegistry>();
    std::shared_ptr<agents::SessionEventListeners> bus = std::make_shared<agents::SessionEventListeners>();
    CommandContext app{*shell, pool};
    // Written into the run's row by store_run, so a test that needs a real directory must change
    // it before that call.
    std::string workspace = "/nonexistent/workspace";
    // The baseline is taken when the fixture is built, so TearDown fails on violations added since
    // then and not on ones counted earlier.
    std::uint64_t rank_violations_before = session::lock_rank_violations();

    void SetUp() override {
        auto db = Database::open((dir / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        shell->states().manage(teams);
        shell->states().manage(bus);
    }
    void TearDown() override {
        // The pool is stopped before the counter is read, so violations by work on the pool are
        // part of the comparison. A test may already have shut the pool down, which makes this the
        // second call.
        pool.shutdown();
        EXPECT_EQ(session::lock_rank_violations(), rank_violations_before) << "a lock was taken out of its order";
    }

    Database& db() { return *state->db; }

    // Runs one or more statements separated by semicolons. The assertions end this helper and not
    // its caller: after a failure the test is marked failed but goes on to its next line.
    void sql(std::string const& text) {
        auto guard = db().lock();
        ASSERT_TRUE(guard);
        auto done = guard->conn().execute_batch(text);
        ASSERT_TRUE(done) << done.error().message;
    }
    std::string scalar(std::string const& query) {
        auto guard = db().lock();
        auto stmt = guard->conn().prepare(query);
        if (!stmt || !stmt->step().value_or(false)) return "<none>";
        auto text = stmt->column_optional_text(0);
        return text ? *text : std::string("<null>");
    }

    /// Stores the run "run" (lead "lead", workers "w1" and "w2") and its sessions.
    void store_run(std::string const& run_id = "run", std::string const& config = "{}",
                   std::int64_t created_at = team::now_ms() - 3'600'000) {
        // The values are pasted between single quotes, so neither the config nor the workspace may
        // contain one. The default start is 3,600,000 ms before the call, which gives the run an
        // hour of elapsed wall-clock time.
        sql(fmt::format("INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, "
                        "mode, config_json, created_at) VALUES ('{0}', 'lead', '/project', '{1}', 3, 'running', "
                        "'strict', '{2}', {3});",
                        run_id, workspace, config, created_at));
        // The three session ids are the same for every run. Replacing the session row lets a later
        // run take them over, while the member row gets an id made of both parts, such as
        // "run-w1".
        for (auto [id, role, slot] : {std::tuple{"lead", "lead", 0}, {"w1", "worker", 1}, {"w2", "worker", 2}}) {
            sql(fmt::format("INSERT OR REPLACE INTO sessions (id, name, project_path, status, created_at, agent_id, "
                            "team_run_id, team_role) VALUES ('{0}', '{0}', '/project', 'connected', "
                            "'2026-01-01T00:00:00Z', 'codex', '{1}', '{2}');",
                            id, run_id, role));
            sql(fmt::format("INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES "
                            "('{1}-{0}', '{1}', '{0}', {2}, '{3}', 'idle', 0);",
                            id, run_id, slot, role));
        }
    }

    /// Makes the stored run live with every member idle on the board.
    void go_live(std::string const& run_id = "run",
                 team::MessagingPortKind port = team::MessagingPortKind::InjectedTurns) {
        // The board has to be complete before insert_run, because it is moved into the runtime
        // there. Slots 0, 1 and 2 match the ones store_run writes. Calling this again with the
        // same run id starts over with a fresh runtime, whose counters are back at zero.
        auto board = team::TeamCoordinator::with_injection_cap(run_id, "lead", true, 100);
        std::int64_t const now = team::now_ms();
        board.add_member("lead", "Lead", 0, false, now);
        board.add_member("w1", "One", 1, true, now);
        board.add_member("w2", "Two", 2, true, now);
        for (auto id : {"lead", "w1", "w2"}) board.set_member_status(id, team::MemberStatus::Idle);
        teams->insert_run(run_id, team::RunRuntime::with_runtime_config(std::move(board), port, 5, 3, true));
        for (auto id : {"lead", "w1", "w2"}) teams->record_member(run_id, id, {}, {});
    }

    // The reference is taken before the handle moves into the map and stays good while the map
    // owns it. A second call for the same id replaces the agent, which leaves earlier references
    // to it dangling.
    MemberAgent& agent(std::string const& id) {
        auto handle = std::make_unique<MemberAgent>(id);
        MemberAgent& raw = *handle;
        state->process_handles.lock()->insert_or_assign(id, std::move(handle));
        return raw;
    }

    /// The agent registered for the session by agent().
    MemberAgent& agent_of(std::string const& id) {
        // The cast holds because tests put agents in the map through agent(). An id that was never
        // registered makes at() throw.
        auto handles = state->process_handles.lock();
        return static_cast<MemberAgent&>(*handles->at(id));
    }

    // Flattens the record into one list in the order the shell saw it, so tests can compare the
    // position of events and board pushes. A "team:event" gives its kind, a "team:state" gives
    // "state", and other events are left out.
    std::vector<std::string> event_kinds() const {
        std::vector<std::string> kinds;
        for (auto const& e : shell->events())
            if (e.name == "team:event") kinds.push_back(e.payload["kind"].get<std::string>());
            else if (e.name == "team:state") kinds.push_back("state");
        return kinds;
    }
};

}  // namespace ravel::team_effects::test
