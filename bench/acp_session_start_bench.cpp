// Starting a session in the project itself (create_session, from the call to
// its "Ready" step: detection, the durable row, the agent's spawn, its
// handshake and session set-up, and the publication) for the agents that
// speak over a JSON-RPC pipe: OpenCode and Grok Build (the fake ACP agent
// installed under each name) and Codex (the fake app-server). Each session
// is ended outside the timing.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/opencode/managed_config.h"
#include "fake_claude_session.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/build_paths.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
namespace fs = std::filesystem;

// One process-wide application state, with the fakes found on PATH under
// the agents' program names.
struct FakeAgents {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;

    FakeAgents() {
        spdlog::set_level(spdlog::level::warn);
        for (auto const* sub : {"data", "home", "bin", "records", "codex-home"}) fs::create_directories(dir / sub);
        for (auto const* program : {"opencode", "grok"})
            fs::create_symlink(test::build_program("fake_acp"), dir / "bin" / program);
        test::install_fake_codex(dir / "bin");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("CODEX_HOME", (dir / "codex-home").c_str(), 1);
        ::setenv("GROK_BIN_DIR", (dir / "bin").c_str(), 1);
        ::setenv("FAKE_ACP_RECORD", (dir / "records").c_str(), 1);
        ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        for (auto const* name : {"FAKE_ACP_SCENARIO", "FAKE_CODEX_SCENARIO", "FAKE_CODEX_RECORD", "ZQ_OPENCODE_WIRE_LOG",
                                 "ZQ_CODEX_WIRE_LOG"})
            ::unsetenv(name);
        test::isolate_git_config();
        repo = std::make_unique<test::GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("first");
        state = std::make_shared<AppState>(Database::open((dir / "data" / "ravelthorn.db").string()).value());
        shell->states().manage(state);
        shell->states().manage(std::make_shared<agents::acp::opencode::OpenCodeConfigLocks>());
        *state->approval_server_port.lock() = 4100;
    }

    std::expected<SessionInfo, std::string> start(agents::AgentId agent, std::string const& name) {
        session::CreateSessionRequest request;
        request.project_path = repo->path().string();
        request.agent_id = agent;
        if (agent == agents::AgentId::OpenCode) request.model = "openai/gpt-5";
        if (agent == agents::AgentId::Grok) request.model = "grok-code";
        request.isolation = "shared";
        request.name = name;
        return session::create_session(app, *state, request);
    }

    // Stops the session's agent and forgets the session.
    void end(std::string const& session_id) { bench::end_bench_session(*state, session_id); }
};

FakeAgents& fixture() {
    static FakeAgents f;
    return f;
}

void BM_create_session_to_ready(benchmark::State& state, agents::AgentId agent) {
    using Clock = std::chrono::steady_clock;
    auto& f = fixture();
    int n = 0;
    for (auto _ : state) {
        auto const start = Clock::now();
        auto info = f.start(agent, "bench " + std::to_string(n));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!info) {
            state.SkipWithError(info.error().c_str());
            break;
        }
        f.end(info->id);
        ++n;
    }
}

BENCHMARK_CAPTURE(BM_create_session_to_ready, opencode, agents::AgentId::OpenCode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_create_session_to_ready, grok_build, agents::AgentId::Grok)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_create_session_to_ready, codex_app_server, agents::AgentId::Codex)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
