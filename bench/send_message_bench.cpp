// Sending a prompt (send_message to a running session of the fake `claude`
// CLI, until the first "claude-chat-{id}" event of its answer) against a bare
// line round trip through a child's pipes (one line written to `cat` and read
// back). Each iteration starts a fresh session and a fresh `cat` outside the
// timing and ends both afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>

#include "approval/approval_server_state.h"
#include "fake_claude_session.h"
#include "process/subprocess.h"
#include "session/send_message.h"
#include "support/fd_lines.h"
#include "team/team_registry.h"

namespace {

using namespace ravel;
using namespace std::chrono_literals;

// The fake CLI's default: every control request succeeds, every turn is served.
struct SendSessions : bench::FakeClaudeSessions {
    SendSessions() { state->approval_state = std::make_shared<ApprovalServerState>(); }
};

SendSessions& sessions() {
    static SendSessions f;
    return f;
}

// One line written to the child's stdin and its echo read back; nothing on failure.
std::optional<double> cat_round_trip_ms() {
    SpawnOptions o{.argv = {"cat"}};
    o.in = Stdio::Pipe;
    o.err = Stdio::Null;
    auto child = spawn(o);
    if (!child) return std::nullopt;
    std::string const line = R"({"type":"user","message":{"role":"user","content":"hello"}})" "\n";
    auto round_trip = [&] {
        bool const written =
            ::write(child->stdin_pipe().get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
        return written ? test::read_line(child->stdout_pipe().get(), 5000ms) : std::nullopt;
    };
    // The first line waits for cat to have started, as the session's CLI has.
    auto answer = round_trip();
    auto const start = std::chrono::steady_clock::now();
    if (answer) answer = round_trip();
    double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    child->stdin_pipe().reset();
    (void)child->wait();
    if (!answer) return std::nullopt;
    return ms;
}

// The two are measured in turns within one loop, so that the load of a busy
// machine falls on both alike; the counters are the means per iteration.
void BM_send_message_against_pipe_round_trip(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& f = sessions();
    TeamRegistry teams;
    double send_ms = 0;
    double pipe_ms = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto piped = cat_round_trip_ms();
        if (!piped) {
            state.SkipWithError("the round trip through cat failed");
            break;
        }
        pipe_ms += *piped;
        auto info = f.start("bench " + std::to_string(n));
        if (!info) {
            state.SkipWithError(info.error().c_str());
            break;
        }
        std::string const event = "claude-chat-" + info->id;
        std::size_t const before = f.shell->events(event).size();
        state.ResumeTiming();

        auto const start = Clock::now();
        auto sent = session::send_message(*f.state, teams, info->id, "hello", std::nullopt, true);
        bool const answered = sent && f.shell->wait_for_events(event, before + 1, 10s);
        send_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        state.PauseTiming();
        f.end(info->id);
        if (!sent) {
            state.SkipWithError(sent.error().c_str());
            break;
        }
        if (!answered) {
            state.SkipWithError("no claude-chat event within 10 s");
            break;
        }
        ++n;
        state.ResumeTiming();
    }
    if (n == 0) return;
    state.counters["send_message_ms"] = send_ms / n;
    state.counters["pipe_round_trip_ms"] = pipe_ms / n;
    state.counters["ratio"] = send_ms / pipe_ms;
}

BENCHMARK(BM_send_message_against_pipe_round_trip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
