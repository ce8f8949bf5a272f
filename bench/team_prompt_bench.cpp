// One coordination prompt: an assignment carried out by `apply_effects` (the
// worker's prompt guard, the run's turn-dispatch lock, the turn admission
// with its ledger row, the delivery into the worker's Codex app-server until
// its turn/start is answered, the "injection_delivered" event and the board
// announcement), beside a plain `send_message` to the same session before it
// joined the run. The worker is a real Codex session over the fake
// app-server; each admitted turn is closed again between iterations.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agents/codex/codex_adapter.h"
#include "agents/emission/session_event_listeners.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/send_message.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/team_turns.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "team/effects/team_effects.h"
#include "team/team_clock.h"
#include "team/team_drives.h"
#include "team/team_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace ravel;

// Members are built in this order and destroyed in reverse. `dir` comes first so that the folder
// outlives the database and the session working in it, and `app` comes last because its
// initializer needs both `*shell` and `pool`.
struct World {
    test::TempDir dir;
    test::ScopedEnv env;
    TaskPool pool;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    std::shared_ptr<AppState> state;
    std::shared_ptr<TeamRegistry> teams = std::make_shared<TeamRegistry>();
    CommandContext app{*shell, pool};

    // Brings up the session "w1" outside any run. A step that fails throws, so a benchmark never
    // starts on a half-built world.
    World() {
        ::signal(SIGPIPE, SIG_IGN);
        for (auto const& d : {dir / "records", dir / "codex-home", dir / "data", dir / "home", dir / "work"})
            fs::create_directories(d);
        // Set before the fake is installed and the session is spawned, so that code reading these
        // variables from here on finds the temporary folders instead of the user's own.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("CODEX_HOME", (dir / "codex-home").string())
            .set("FAKE_CODEX_RECORD", (dir / "records").string());
        std::string const fake = test::install_fake_codex(dir / "bin").string();
        auto db = Database::open((dir / "ravelthorn.db").string());
        if (!db) throw std::runtime_error(db.error().message());
        state = std::make_shared<AppState>(*db);
        // The shell gets the state, the registry and the listeners before the spawn below, because
        // the adapter is handed `app`, which refers to this same shell.
        shell->states().manage(state);
        shell->states().manage(teams);
        shell->states().manage(std::make_shared<agents::SessionEventListeners>());
        agents::SessionConfig config;
        config.session_id = "w1";
        config.project_path = (dir / "work").string();
        config.workspace_path = config.project_path;
        agents::codex::CodexAdapter adapter(agents::codex::default_codex_launch_settings());
        auto handle = adapter.spawn_session(app, fake, std::nullopt, std::move(config));
        if (!handle) throw std::runtime_error(handle.error().message());
        // The process handle and the SessionInfo below are two separate maps keyed by the same id.
        // The destructor looks the handle up under this key too.
        state->process_handles.lock()->insert_or_assign("w1", std::move(*handle));
        SessionInfo info;
        info.id = "w1";
        info.agent_id = agents::AgentId::Codex;
        info.project_path = (dir / "work").string();
        info.status = SessionStatus::Connected;
        state->sessions.lock()->insert_or_assign("w1", info);
    }
    // Takes the handle out of the map under the lock but shuts it down after the lock is released,
    // since the guard lives no longer than the `if`. The pool goes last because the session was
    // spawned with it.
    ~World() {
        std::unique_ptr<agents::AgentProcessHandle> handle;
        if (auto handles = state->process_handles.lock(); handles->contains("w1")) {
            handle = std::move(handles->at("w1"));
            handles->erase("w1");
        }
        if (handle) std::move(*handle).shutdown();
        pool.shutdown();
    }

    void sql(std::string const& text) {
        auto guard = state->db->lock();
        if (!guard || !guard->conn().execute_batch(text)) throw std::runtime_error("sql failed: " + text);
    }

    // The session becomes the worker of a live run.
    void join_run() {
        // The run is dated 3,600,000 ms, one hour, before now. The doubled braces are fmt escapes,
        // so config_json is stored as {}. The session row uses INSERT OR REPLACE because a row for
        // "w1" may already exist, while the run rows are plain inserts and must be new.
        sql(fmt::format("INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, multiplier, status, "
                        "mode, config_json, created_at) VALUES ('run', 'lead', '/project', '{0}', 3, 'running', "
                        "'strict', '{{}}', {1});"
                        "INSERT INTO team_run_control (run_id, created_at, updated_at) VALUES ('run', 0, 0);"
                        "INSERT OR REPLACE INTO sessions (id, name, project_path, status, created_at, agent_id, "
                        "team_run_id, team_role) VALUES ('w1', 'w1', '/project', 'connected', "
                        "'2026-01-01T00:00:00Z', 'codex', 'run', 'worker');",
                        (dir / "work").string(), team::now_ms() - 3'600'000));
        // The in-memory half of the run, under the same ids as the rows above. The board is filled
        // before it is moved into the runtime, after which it is reached through the registry.
        auto board = team::TeamCoordinator::with_injection_cap("run", "lead", true, 1'000'000);
        board.add_member("lead", "Lead", 0, false, 0);
        board.add_member("w1", "One", 1, true, 0);
        board.set_member_status("w1", team::MemberStatus::Idle);
        teams->insert_run("run", team::RunRuntime::with_runtime_config(std::move(board),
                                                                       team::MessagingPortKind::InjectedTurns, 5, 3,
                                                                       true));
        teams->record_member("run", "w1", {}, {});
    }
};

// Built on the first call and shared by both benchmarks, so the second one finds the session as
// the first one left it.
World& world() {
    static World w;
    return w;
}

// Relies on being registered first: the library runs benchmarks in registration order by default,
// so "w1" has not joined the run yet. The text is the same as in the coordination prompt, which
// keeps the two comparable.
void BM_PlainSendMessage(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto sent = session::send_message(*w.state, *w.teams, "w1", "[team #1 from:harness re:assignment]\nDo A",
                                          std::nullopt, true);
        if (!sent) {
            state.SkipWithError(sent.error().c_str());
            break;
        }
    }
}
// Real time is used because much of the work happens in the app-server process, which the CPU time
// of this thread would not include.
BENCHMARK(BM_PlainSendMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoordinationPrompt(benchmark::State& state) {
    auto& w = world();
    // The library may call this function several times while it settles on an iteration count, but
    // the rows of `join_run` can be inserted just once per database.
    static bool joined = false;
    if (!joined) {
        w.join_run();
        joined = true;
    }
    for (auto _ : state) {
        // Built anew for each iteration because `apply_effects` consumes it by move.
        team::DriveEffects effects;
        effects.injections.push_back(team::Injection{"w1", "[team #1 from:harness re:assignment]\nDo A", "assignment"});
        effects.changed = true;
        team_effects::apply_effects(w.app, "run", std::move(effects));
        // The clean-up that lets the next assignment in is kept out of the measurement.
        state.PauseTiming();
        auto finished = storage::finish_active_team_turn(*w.state->db, "run", "w1", "completed", {}, std::nullopt,
                                                         team::now_ms());
        // No result of `apply_effects` is checked here, so the ledger serves as proof of delivery:
        // an error and the absence of an active turn to close both count as not delivered.
        bool const delivered = finished && *finished;
        // The ledger row is closed above; the run's in-memory control has to learn of the finished
        // turn as well before the next prompt.
        w.teams->with_run("run", [](team::RunRuntime& r) { r.control.mark_root_finished("w1"); });
        state.ResumeTiming();
        if (!delivered) {
            state.SkipWithError("the assignment was not delivered");
            break;
        }
    }
}
BENCHMARK(BM_CoordinationPrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
