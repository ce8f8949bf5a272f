// Resuming a paused Codex session (resume_session_process, from the call to
// its reply: detection, the sign-in probe, the app-server's spawn into the
// ownership ledger, the handshake, discovery and thread/resume) with the fake
// `codex` CLI, against spawning the same fake and completing its handshake
// directly: initialize, initialized, thread/resume. Measured in turns within
// one loop; each resumed session is paused again outside the timing. Two
// steps of the resume are also timed alone, outside the loop's timing: the
// CLI's detection and the sign-in probe (`codex login status`).
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/codex/auth_probe.h"
#include "agents/codex/codex_adapter.h"
#include "agents/codex/process_handle.h"
#include "agents/registry.h"
#include "app_state/app_state.h"
#include "fake_cli/fake_cli_support.h"
#include "json/json.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "session/session_pause.h"
#include "session/session_resume.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "support/fake_shell.h"
#include "support/fd_lines.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps one application state with a stored, idle Codex session and runs it through a repeated
// cycle: a direct handshake with a separately spawned fake, detection, the sign-in probe, the
// resume, then a pause. The cycle has to close, since each resume starts from what the previous
// pause left behind. The fixture points the code at its own directories and fake through
// environment variables, which its constructor sets before it builds the state. Times are summed
// over the cycle and become per-iteration counters at the end; a failing step ends the run with
// its error.
constexpr char kSessionId[] = "bench-codex-session";
// A thread whose rollout file is on disk, so that the resume reopens it.
constexpr char kThreadId[] = "019b0000-0000-7000-8000-00000000beef";

// A session with a database row, a thread id and an in-memory entry, but no process handle. Member
// order matters: app is built from *shell and pool, so both come before it, and dir comes first so
// that it is destroyed after the database opened inside it.
struct PausedCodexSession {
    test::TempDir dir;
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::unique_ptr<agents::AdapterRegistry> registry;
    std::string fake;

    PausedCodexSession() {
        spdlog::set_level(spdlog::level::warn);
        for (auto const& d : {dir / "home", dir / "data", dir / "project"}) fs::create_directories(d);
        fs::path const codex_home = dir / "codex-home";
        test::write_text(codex_home / "sessions/2026/01/01" /
                             (std::string("rollout-2026-01-01T00-00-00-") + kThreadId + ".jsonl"),
                         "{}\n");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("CODEX_HOME", codex_home.c_str(), 1);
        ::unsetenv("FAKE_CODEX_SCENARIO");
        ::unsetenv("FAKE_CODEX_RECORD");
        ::unsetenv("ZQ_CODEX_WIRE_LOG");
        fake = test::install_fake_codex(dir / "bin").string();
        // The fake's directory goes in front of the inherited PATH, so a search by name meets the
        // fake before any installed codex. An unset PATH counts as empty, because a null pointer
        // cannot be appended to the string.
        char const* path = std::getenv("PATH");
        ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "")).c_str(), 1);

        state = std::make_shared<AppState>(Database::open((dir / "data" / "ravelthorn.db").string()).value());
        shell->states().manage(state);
        registry = std::make_unique<agents::AdapterRegistry>(std::vector<std::shared_ptr<agents::AgentAdapter const>>{
            std::make_shared<agents::codex::CodexAdapter>()});
        std::string const project = (dir / "project").string();
        NewSession row{kSessionId, "Bench", project, "connected", "2026-01-01T00:00:00Z", std::nullopt, 0, "codex"};
        (void)insert_session(*state->db, row);
        (void)set_cli_session_id(*state->db, kSessionId, kThreadId);
        // The in-memory entry repeats the row's id, name and project, so both must change
        // together.
        SessionInfo info;
        info.id = kSessionId;
        info.agent_id = agents::AgentId::Codex;
        info.name = "Bench";
        info.project_path = project;
        info.status = SessionStatus::Idle;
        info.isolation = "shared";
        state->sessions.lock()->insert_or_assign(info.id, std::move(info));
    }
};

// The fake's answer to the request of this id, skipping notifications.
bool await_reply(int fd, int id) {
    // The deadline is checked only between lines, and each read gets its own 10 s, so a wait can
    // outlast 10 s when a read begins shortly before the deadline.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = test::read_line(fd, 10s);
        if (!line) return false;
        auto parsed = parse_json(*line);
        // A request sent by the server may carry the same id, but it also has a method, so it is
        // passed over like a notification. Only the id decides the match; the reply's content is
        // not examined.
        if (parsed && parsed->is_object() && parsed->contains("id") && (*parsed)["id"] == id &&
            !parsed->contains("method"))
            return true;
    }
    return false;
}

// Spawns the fake app-server and completes its handshake; the time in
// milliseconds, none on failure.
std::optional<double> direct_handshake_ms(std::string const& fake, std::string const& cwd) {
    // Taken before the spawn, so that process creation counts, as it does in the resume.
    auto const start = std::chrono::steady_clock::now();
    SpawnOptions o{.argv = {fake, "app-server", "--listen", "stdio://"}};
    o.cwd = cwd;
    o.in = Stdio::Pipe;
    o.err = Stdio::Null;
    auto child = spawn(o);
    if (!child) return std::nullopt;
    int const in = child->stdin_pipe().get();
    int const out = child->stdout_pipe().get();
    // Each message is one line in a single write; a short write counts as failure and is not
    // continued.
    auto send = [&](Json const& message) {
        std::string const line = dump_json(message) + "\n";
        return ::write(in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    // The chain stops at the first failing step. It waits for reply 0 before sending
    // "initialized", which has no id and so gets no reply, and then for reply 1, which ends the
    // measured stretch.
    bool ok = send({{"id", 0},
                    {"method", "initialize"},
                    {"params",
                     {{"clientInfo", {{"name", "bench"}, {"title", "Bench"}, {"version", "0"}}},
                      {"capabilities", {{"experimentalApi", true}}}}}}) &&
              await_reply(out, 0) && send({{"method", "initialized"}, {"params", Json::object()}}) &&
              send({{"id", 1}, {"method", "thread/resume"}, {"params", {{"threadId", kThreadId}, {"cwd", cwd}}}}) &&
              await_reply(out, 1);
    // Read before the shutdown below, so the child's exit is not part of the result.
    double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Closing stdin gives the child end of input, and the wait then reaps it. This also runs after
    // a failed handshake, so no child is left behind for later iterations.
    child->stdin_pipe().reset();
    (void)child->wait();
    if (!ok) return std::nullopt;
    return ms;
}

void BM_resume_codex_session_against_direct_handshake(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    // Static, so the environment, database and fake are set up once, on the first call, and
    // outside the timed loop.
    static PausedCodexSession f;
    std::string const project = (f.dir / "project").string();
    double resume_ms = 0;
    double direct_ms = 0;
    double detect_ms = 0;
    double probe_ms = 0;
    int n = 0;
    auto const since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        state.PauseTiming();
        auto direct = direct_handshake_ms(f.fake, project);
        if (!direct) {
            state.SkipWithError("the direct handshake with the fake codex failed");
            break;
        }
        direct_ms += *direct;
        auto const detect_start = Clock::now();
        auto binary = f.registry->get(agents::AgentId::Codex)->detect_binary();
        detect_ms += since(detect_start);
        auto const probe_start = Clock::now();
        // The probe needs the detected path, so detection comes first; without a path a default
        // outcome stands in and no probe is run.
        auto const probe = binary ? agents::codex::auth_probe::probe_login_status(*binary)
                                  : agents::codex::auth_probe::AuthProbeOutcome{};
        probe_ms += since(probe_start);
        if (probe.kind != agents::codex::auth_probe::AuthProbeOutcome::Kind::SignedIn) {
            state.SkipWithError("the fake codex was not found or not signed in");
            break;
        }
        state.ResumeTiming();

        // This clock feeds the counters, while the benchmark's own timer, running only between
        // ResumeTiming and PauseTiming, covers the same call for the reported time.
        auto const start = Clock::now();
        auto resumed = session::resume_session_process(f.app, *f.state, kSessionId, std::nullopt, *f.registry);
        resume_ms += since(start);

        state.PauseTiming();
        if (!resumed) {
            state.SkipWithError(resumed.error().c_str());
            break;
        }
        std::optional<std::string> thread;
        {
            // The id is copied out inside this scope so that the lock is released before
            // pause_session_process works on the same state. The cast below relies on the
            // session's agent being Codex.
            auto handles = f.state->process_handles.lock();
            if (auto it = handles->find(kSessionId); it != handles->end())
                thread = static_cast<agents::codex::CodexProcessHandle&>(*it->second).thread_state()->thread_id();
        }
        // If no handle was found, thread is empty and compares unequal, so that case fails here
        // too.
        if (thread != kThreadId) {
            state.SkipWithError("the resume did not reopen the stored thread");
            break;
        }
        // Without this pause the next iteration would not resume a paused session. n grows only
        // after it, so it counts complete cycles.
        if (auto paused = session::pause_session_process(*f.state, f.pool, kSessionId); !paused) {
            state.SkipWithError(paused.error().c_str());
            break;
        }
        ++n;
        state.ResumeTiming();
    }
    if (n == 0) return;
    state.counters["resume_ms"] = resume_ms / n;
    state.counters["direct_handshake_ms"] = direct_ms / n;
    // The quotient of the sums equals that of the means: 300 ms against 200 ms over 10 rounds
    // gives 1.5, as 30 against 20 does.
    state.counters["ratio"] = resume_ms / direct_ms;
    state.counters["detect_ms"] = detect_ms / n;
    state.counters["login_probe_ms"] = probe_ms / n;
}

// Real time, because much of the work happens in child processes whose CPU time this process's own
// would miss.
BENCHMARK(BM_resume_codex_session_against_direct_handshake)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
