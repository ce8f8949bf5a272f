// Cancelling a run's five orchestration-managed sessions of the fake `claude`
// CLI (cancel_orchestration_agent_sessions_for_run: each stopped under its
// locks, its process proven gone through the ledger, its row closed and its
// marker settled, then every settlement proven) beside closing five ordinary
// sessions of the same fake CLI one after the other (close_session with its
// absence proof). Each iteration starts a fresh run with five planner steps,
// its five managed sessions bound to their running attempts and five
// ordinary ones outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "approval/approval_server_state.h"
#include "core/random.h"
#include "fake_claude_session.h"
#include "language_services/language_service_manager.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/store/journal.h"
#include "orchestration/store/runs.h"
#include "orchestration/store/steps.h"
#include "session/close_session.h"
#include "support/v2_plan_compiler.h"
#include "terminal/terminal_pool.h"

namespace {

using namespace ravel;
constexpr int kSessions = 5;

// Five read-only planner steps of Claude Code in the shared project.
Json five_planners() {
    Json nodes = Json::array();
    for (int i = 1; i <= kSessions; ++i)
        nodes.push_back({{"id", fmt::format("p{}", i)},
                         {"kind", "agent_task"},
                         {"title", "Plan"},
                         {"instructions", "Plan it."},
                         {"workspace", {{"access", "read_only"}, {"isolation", "shared"}}},
                         {"executor", {{"agent", "claude_code"}}},
                         {"estimate", {{"inputTokens", 100}, {"outputTokens", 10}, {"durationMs", 1000}}}});
    return {{"id", "def-five"},
            {"version", 1},
            {"policy", {{"maxConcurrency", kSessions}, {"allowedAgents", {"claude_code"}}}},
            {"budget", {{"maxSteps", 20}, {"maxDurationMs", 36000000}}},
            {"nodes", nodes},
            {"edges", Json::array()}};
}

struct CancelSessions : bench::FakeClaudeSessions {
    std::shared_ptr<orchestration_sessions::LiveOrchestrationAgentSessionRegistry> registry =
        std::make_shared<orchestration_sessions::LiveOrchestrationAgentSessionRegistry>();

    CancelSessions() {
        state->approval_state = std::make_shared<ApprovalServerState>();
        // A managed CLI gets the approval server's port; nothing is asked of
        // it here.
        *state->approval_server_port.lock() = 9;
        state->orchestration_agent_sessions = registry;
        orchestration::SaveOrchestrationDefinitionInput def;
        def.id = "def-five";
        def.name = "Five";
        def.plan = five_planners();
        (void)orchestration::save_orchestration_definition(*state->db, def);
    }

    /// A running run with its five steps ready; its id.
    std::expected<std::string, std::string> running_run() {
        test::V2PlanBinding binding;
        binding.project_path = repo->path().string();
        auto started = orchestration::start_orchestration_run(
            *state->db, test::v2_start_input(test::compile_v2_plan(five_planners(), binding), binding));
        if (!started) return std::unexpected(started.error().message());
        std::string const run = started->first.run.id;
        auto running = orchestration::transition_orchestration_run(
            *state->db, {run, orchestration::OrchestrationRunStatus::Running, std::nullopt});
        if (!running) return std::unexpected(running.error().message());
        for (int i = 1; i <= kSessions; ++i) {
            orchestration::TransitionOrchestrationStepInput ready;
            ready.run_id = run;
            ready.step_id = fmt::format("p{}", i);
            ready.attempt = 1;
            ready.status = orchestration::OrchestrationStepStatus::Ready;
            if (auto moved = orchestration::transition_orchestration_step(*state->db, ready); !moved)
                return std::unexpected(moved.error().message());
        }
        return run;
    }

    /// The managed session of the run's step i, started by create_session,
    /// then bound to its attempt as the step's start binds it.
    std::expected<SessionInfo, std::string> start_managed(std::string const& run, int i) {
        session::CreateSessionRequest request;
        request.project_path = repo->path().string();
        request.isolation = "shared";
        request.agent_id = agents::AgentId::ClaudeCode;
        request.model = "claude_code-model";
        request.requested_session_id = uuid_v4();
        request.orchestration_owner = OrchestrationAgentSessionOwner{run, fmt::format("p{}", i), 1};
        auto info = session::create_session(app, *state, request);
        if (!info) return info;
        orchestration::TransitionOrchestrationStepInput running;
        running.run_id = run;
        running.step_id = fmt::format("p{}", i);
        running.attempt = 1;
        running.status = orchestration::OrchestrationStepStatus::Running;
        running.session_id = info->id;
        if (auto moved = orchestration::transition_orchestration_step(*state->db, running); !moved)
            return std::unexpected(moved.error().message());
        return info;
    }

    void end_run(std::string const& run) {
        (void)orchestration::transition_orchestration_run(
            *state->db, {run, orchestration::OrchestrationRunStatus::Cancelled, std::string("done")});
    }
};

CancelSessions& sessions() {
    static CancelSessions f;
    return f;
}

// The two are measured in turns within one loop, so that the load of a busy
// machine falls on both alike; the counters are the means per iteration.
void BM_cancel_five_managed_against_close_five_ordinary(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& f = sessions();
    TerminalPool terminals;
    LanguageServiceManager languages;
    double cancel_ms = 0;
    double close_ms = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = f.running_run();
        if (!run) {
            state.SkipWithError(run.error().c_str());
            break;
        }
        std::vector<std::string> ordinary;
        std::string failure;
        for (int i = 1; i <= kSessions && failure.empty(); ++i) {
            if (auto managed = f.start_managed(*run, i); !managed) failure = "managed start: " + managed.error();
            if (auto plain = f.start(fmt::format("bench {}.{}", n, i)); !plain)
                failure = "ordinary start: " + plain.error();
            else
                ordinary.push_back(plain->id);
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.ResumeTiming();

        auto const cancel_start = Clock::now();
        auto cancelled = orchestration_sessions::cancel_orchestration_agent_sessions_for_run(f.pool, *f.state, nullptr, *run);
        cancel_ms += std::chrono::duration<double, std::milli>(Clock::now() - cancel_start).count();
        auto const close_start = Clock::now();
        for (auto const& id : ordinary) {
            auto closed = session::close_session(f.app, *f.state, terminals, languages, id, {});
            if (!closed || !closed->process_closed) failure = closed ? "an ordinary session was not closed" : closed.error();
        }
        close_ms += std::chrono::duration<double, std::milli>(Clock::now() - close_start).count();

        state.PauseTiming();
        if (!cancelled || *cancelled != kSessions)
            failure = cancelled ? fmt::format("{} managed sessions cancelled", *cancelled) : cancelled.error();
        f.end_run(*run);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        ++n;
        state.ResumeTiming();
    }
    if (n == 0) return;
    state.counters["cancel_five_managed_ms"] = cancel_ms / n;
    state.counters["close_five_ordinary_ms"] = close_ms / n;
    state.counters["ratio"] = cancel_ms / close_ms;
}

BENCHMARK(BM_cancel_five_managed_against_close_five_ordinary)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
