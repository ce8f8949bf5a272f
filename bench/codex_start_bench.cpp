// A Codex session start end to end on the real CLI of the real-CLI tier
// (scripts/realcli-install.sh; the npm wrapper and the native binary it
// starts), its provider pointed at the fake Responses API on 127.0.0.1:
// create_session through the application until the thread is started (the
// call returns once "thread/start" is answered) beside a bare
// `codex app-server` given "initialize", "initialized" and "thread/start"
// on its pipe until that answer arrives. Each iteration times one of each, in
// turn, so the load of a busy machine falls on both alike; every process is
// stopped outside the timing. The counters are the medians, the ratio is
// taken pair by pair (its median, lowest and highest).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "fake_claude_session.h"
#include "json/json.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "session/create_session.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_responses_api.h"
#include "support/fake_shell.h"
#include "support/git_repo.h"
#include "support/real_codex_cli.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The real CLI on PATH under its program name, a signed-in private Codex
// home pointed at the fake provider, a project and one application state.
struct RealCodexStarts {
    test::RealCodexCliLookup lookup = test::find_real_codex_cli();
    std::unique_ptr<test::CodexHomeDir> home_dir;
    test::TempDir dir;
    test::FakeResponsesApi api;
    std::unique_ptr<test::GitRepo> repo;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::string problem;

    RealCodexStarts() {
        spdlog::set_level(spdlog::level::warn);
        if (!lookup.cli) {
            problem = "no real Codex CLI: " + lookup.skip_reason + lookup.failure;
            return;
        }
        ::signal(SIGPIPE, SIG_IGN);
        home_dir = std::make_unique<test::CodexHomeDir>();
        for (auto const* sub : {"data", "home", "bin"}) fs::create_directories(dir / sub);
        fs::create_symlink(lookup.cli->binary, dir / "bin" / "codex");
        std::string const path = (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("CODEX_HOME", home_dir->path().c_str(), 1);
        ::setenv("PATH", path.c_str(), 1);
        ::setenv(test::kFakeProviderKeyVariable, test::kFakeProviderKey, 1);
        ::unsetenv("OPENAI_API_KEY");
        ::unsetenv("ZQ_CODEX_WIRE_LOG");
        if (auto failed = test::prepare_codex_home(*lookup.cli, home_dir->path(), api.base_url(), "fake-model")) {
            problem = *failed;
            return;
        }
        test::isolate_git_config();
        repo = std::make_unique<test::GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("first");
        state = std::make_shared<AppState>(Database::open((dir / "data" / "ravelthorn.db").string()).value());
        shell->states().manage(state);
        *state->approval_server_port.lock() = 4100;
    }

    std::expected<SessionInfo, std::string> start(std::string const& name) {
        session::CreateSessionRequest request;
        request.project_path = repo->path().string();
        request.agent_id = agents::AgentId::Codex;
        request.isolation = "shared";
        request.name = name;
        return session::create_session(app, *state, request);
    }

    void end(std::string const& session_id) { bench::end_bench_session(*state, session_id); }
};

RealCodexStarts& fixture() {
    static RealCodexStarts f;
    return f;
}

// Reads lines from fd until one holds the answer to request id; false on
// end of stream, a read error or the deadline.
bool await_answer(int fd, int id, Clock::time_point deadline, std::string& buffer) {
    for (;;) {
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            std::string const line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            Json message = Json::parse(line, nullptr, false);
            if (message.is_object() && message.contains("id") && message["id"] == id && !message.contains("method"))
                return message.contains("result");
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        ssize_t const n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool send_line(int fd, Json const& message) {
    std::string text = message.dump() + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A bare `codex app-server`: spawned, the handshake and "thread/start"
// answered. Returns the time to that answer in milliseconds (negative on
// failure) and leaves the child in child for the caller to stop.
double bare_app_server_to_thread(std::string const& binary, fs::path const& cwd, Child& child) {
    SpawnOptions options;
    options.argv = {binary, "app-server"};
    options.cwd = cwd;
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    auto const start = Clock::now();
    auto spawned = spawn(options);
    if (!spawned) return -1;
    child = std::move(*spawned);
    int const in = child.stdin_pipe().get();
    int const out = child.stdout_pipe().get();
    auto const deadline = start + std::chrono::seconds(60);
    std::string buffer;
    Json init = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params", {{"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
    if (!send_line(in, init) || !await_answer(out, 1, deadline, buffer)) return -1;
    if (!send_line(in, Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}})) return -1;
    Json thread = {{"jsonrpc", "2.0"},
                   {"id", 2},
                   {"method", "thread/start"},
                   {"params", {{"cwd", cwd.string()}, {"approvalPolicy", "on-request"}, {"sandbox", "read-only"}}}};
    if (!send_line(in, thread) || !await_answer(out, 2, deadline, buffer)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void stop(Child& child) {
    child.stdin_pipe().reset();
    child.signal_group(SIGKILL);
    (void)child.wait();
}

void BM_codex_create_session_beside_bare_app_server(benchmark::State& state) {
    auto& f = fixture();
    if (!f.problem.empty()) {
        state.SkipWithError(f.problem.c_str());
        return;
    }
    std::string const binary = f.lookup.cli->binary.string();
    std::vector<double> ours, bare, ratios;
    int n = 0;
    // One start of each first, untimed: the application's first start also
    // runs the CLI's version check, which later starts reuse.
    {
        Child child;
        bool const ok = bare_app_server_to_thread(binary, f.repo->path(), child) >= 0;
        stop(child);
        auto info = f.start("warm-up");
        if (!ok || !info) {
            state.SkipWithError(info ? "the bare app-server did not start a thread" : info.error().c_str());
            return;
        }
        f.end(info->id);
    }
    for (auto _ : state) {
        Child child;
        double const floor_ms = bare_app_server_to_thread(binary, f.repo->path(), child);
        stop(child);
        if (floor_ms < 0) {
            state.SkipWithError("the bare app-server did not start a thread");
            break;
        }
        auto const start = Clock::now();
        auto info = f.start("bench " + std::to_string(n++));
        double const ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!info) {
            state.SkipWithError(info.error().c_str());
            break;
        }
        f.end(info->id);
        ours.push_back(ours_ms);
        bare.push_back(floor_ms);
        ratios.push_back(ours_ms / floor_ms);
        state.SetIterationTime(ours_ms / 1000);
    }
    if (ratios.empty()) return;
    state.counters["ours_ms"] = median(ours);
    state.counters["bare_ms"] = median(bare);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_codex_create_session_beside_bare_app_server)
    ->UseManualTime()
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
