// Benchmarks of the team coordination core: the turn-end drive on a 32-task
// board fed a worker's report, beside parsing the same report block alone;
// the claims ledger's decision for 1,000 written paths against 32 claims,
// beside plain string prefix tests of the same pairs; and a lead's plan of 32
// tasks of 400 disjoint globs each taken onto the board and handed out,
// beside parsing the same plan block alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "team/team_claims.h"
#include "team/team_drives.h"

namespace ravel::team {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::size_t kTasks = 32;
constexpr std::size_t kWorkers = 4;

std::string const kReport =
    "I changed the parser and its tests; everything passes locally.\n"
    "```team-report\n"
    "{\"taskId\":\"task-0\",\"assignmentGeneration\":1,\"status\":\"progress\","
    "\"summary\":\"Parser reads nested blocks; two tests added, one fixture updated.\","
    "\"filesTouched\":[\"src/mod0/parser.cpp\",\"src/mod0/parser.h\",\"tests/mod0/parser_test.cpp\"],"
    "\"requests\":[]}\n"
    "```\n";

// A board with a lead and four idle workers.
TeamCoordinator board_of_four() {
    auto board = TeamCoordinator::with_injection_cap("run", "lead", true, 1'000'000);
    board.add_member("lead", "Lead", 0, false, kNow);
    for (std::size_t w = 1; w <= kWorkers; ++w) {
        std::string const id = fmt::format("w{}", w);
        board.add_member(id, id, static_cast<std::uint32_t>(w), true, kNow);
        board.set_member_status(id, MemberStatus::Idle);
    }
    return board;
}

// A lead, four working workers and a 32-task plan in four waves of eight,
// wave 0 admitted and handed out.
RunRuntime busy_run() {
    auto board = board_of_four();
    std::string tasks;
    for (std::size_t i = 0; i < kTasks; ++i) {
        std::string const deps = i >= 8 ? fmt::format("\"task-{}\"", i - 8) : "";
        tasks += fmt::format("{}{{\"id\":\"task-{}\",\"title\":\"Task {}\",\"goal\":\"Do part {}\","
                             "\"files\":[\"src/mod{}/**\",\"tests/mod{}/**\"],\"dependsOn\":[{}]}}",
                             i ? "," : "", i, i, i, i, i, deps);
    }
    auto run = RunRuntime::with_runtime_config(std::move(board), MessagingPortKind::InjectedTurns, 8, 8, true);
    run.control.evidence_limit = 8;
    run.on_text_complete("lead", fmt::format("```team-plan\n{{\"tasks\":[{}]}}\n```", tasks));
    drive_turn_complete(run, "lead", kNow);
    drive_wave_admitted(run, 0, kNow);
    return run;
}

void BM_DriveTurnCompleteWorkerReport(benchmark::State& state) {
    RunRuntime run = busy_run();
    if (run.coordinator.task("task-0")->assigned != "w1") state.SkipWithError("task-0 is not w1's");
    for (auto _ : state) {
        run.on_text_complete("w1", kReport);
        DriveEffects effects = drive_turn_complete(run, "w1", kNow);
        benchmark::DoNotOptimize(effects);
    }
}
BENCHMARK(BM_DriveTurnCompleteWorkerReport);

void BM_ParseReportBlockAlone(benchmark::State& state) {
    for (auto _ : state) {
        auto report = parse_team_report(kReport);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_ParseReportBlockAlone);

// 32 claims over four sessions (a mix of "**" globs, single-star globs and
// plain paths) and 1,000 written paths, a third of them outside every claim.
struct ClaimsFixture {
    ClaimsLedger ledger;
    std::vector<std::string> prefixes;  // the claims' static prefixes, for the plain test
    std::vector<std::string> sessions;
    std::vector<std::string> paths;
    std::vector<std::string> writers;

    ClaimsFixture() {
        for (std::size_t i = 0; i < 32; ++i) {
            std::string const session = fmt::format("session-{}", i % 4);
            std::string glob;
            std::string prefix;
            switch (i % 3) {
                case 0: glob = fmt::format("src/mod{}/**", i), prefix = fmt::format("src/mod{}/", i); break;
                case 1: glob = fmt::format("tests/mod{}/*.cpp", i), prefix = fmt::format("tests/mod{}/", i); break;
                default: glob = fmt::format("docs/mod{}", i), prefix = fmt::format("docs/mod{}", i); break;
            }
            std::vector<std::string> const globs{glob};
            ledger.add_claims(fmt::format("task-{}", i), session, globs);
            prefixes.push_back(prefix);
            sessions.push_back(session);
        }
        for (std::size_t k = 0; k < 1000; ++k) {
            std::size_t const i = k % 48;  // 32 claimed modules and 16 unclaimed ones
            switch (i % 3) {
                case 0: paths.push_back(fmt::format("src/mod{}/sub/file{}.cpp", i, k)); break;
                case 1: paths.push_back(fmt::format("tests/mod{}/file{}.cpp", i, k)); break;
                default: paths.push_back(fmt::format("docs/mod{}/page{}.md", i, k)); break;
            }
            writers.push_back(fmt::format("session-{}", k % 4));
        }
    }
};

void BM_ClaimsDecision1000Paths(benchmark::State& state) {
    ClaimsFixture f;
    for (auto _ : state) {
        std::size_t owned = 0;
        for (std::size_t k = 0; k < f.paths.size(); ++k) {
            owned += f.ledger.decision(f.writers[k], f.paths[k]).kind == PathDecision::Kind::Owned;
        }
        benchmark::DoNotOptimize(owned);
    }
}
BENCHMARK(BM_ClaimsDecision1000Paths);

// The same walk as a decision with a bare starts_with per pair: the writer's
// first match wins, otherwise the first other match.
void BM_PlainPrefixTests1000Paths(benchmark::State& state) {
    ClaimsFixture f;
    for (auto _ : state) {
        std::size_t owned = 0;
        for (std::size_t k = 0; k < f.paths.size(); ++k) {
            std::string_view const path = f.paths[k];
            int other = -1;
            bool mine = false;
            for (std::size_t i = 0; i < f.prefixes.size(); ++i) {
                if (!path.starts_with(f.prefixes[i])) continue;
                if (f.sessions[i] == f.writers[k]) {
                    mine = true;
                    break;
                }
                if (other < 0) other = static_cast<int>(i);
            }
            owned += mine;
            benchmark::DoNotOptimize(other);
        }
        benchmark::DoNotOptimize(owned);
    }
}
BENCHMARK(BM_PlainPrefixTests1000Paths);

// A 32-task plan of 400 disjoint globs per task (about 230 KB).
std::string const kWidePlan = [] {
    std::string tasks;
    for (std::size_t t = 0; t < kTasks; ++t) {
        std::string files;
        for (std::size_t f = 0; f < 400; ++f) files += fmt::format("{}\"src/mod{}/part{}/**\"", f ? "," : "", t, f);
        tasks += fmt::format("{}{{\"id\":\"task-{}\",\"files\":[{}]}}", t ? "," : "", t, files);
    }
    return fmt::format("```team-plan\n{{\"tasks\":[{}]}}\n```\n", tasks);
}();

void BM_LeadPlanOf400GlobsPerTask(benchmark::State& state) {
    TeamCoordinator const board = board_of_four();
    for (auto _ : state) {
        TeamCoordinator fresh = board;
        auto outcome = fresh.on_lead_turn_text(kWidePlan, kNow);
        if (outcome.kind != PlanOutcome::Kind::Ingested) state.SkipWithError("the plan was not taken");
        auto assigned = fresh.next_assignments(kNow);
        benchmark::DoNotOptimize(assigned);
    }
    state.counters["plan_bytes"] = static_cast<double>(kWidePlan.size());
}
BENCHMARK(BM_LeadPlanOf400GlobsPerTask)->Unit(benchmark::kMillisecond);

void BM_ParseWidePlanBlockAlone(benchmark::State& state) {
    for (auto _ : state) {
        auto plan = parse_team_plan(kWidePlan);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_ParseWidePlanBlockAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel::team
