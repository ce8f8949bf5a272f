// The start-plan validator on a valid version-2 plan of 64 (and 256) nodes,
// beside a plain parse of the same document: lanes of a planner, a writer, a
// review gate and a command gate, every fourth writer sharing a file (so
// those are serialised), eight nodes per wave.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_validation.h"
#include "support/v2_plan_compiler.h"

namespace ravel {
namespace {

// Each lane adds four nodes and three edges, so 16 lanes make 64 nodes and 48 edges. No edge joins
// two lanes; what ties them together is the shared file in some write scopes.
Json wide_definition(int lanes) {
    Json nodes = Json::array();
    Json edges = Json::array();
    // The id is the number of edges so far, so ids stay unique without a counter: lane 0 makes e0
    // to e2, lane 1 e3 to e5.
    auto edge = [&](std::string const& from, std::string const& to) {
        edges.push_back({{"id", fmt::format("e{}", edges.size())}, {"from", from}, {"to", to}});
    };
    for (int lane = 0; lane < lanes; ++lane) {
        std::string plan = fmt::format("plan{}", lane), write = fmt::format("write{}", lane);
        std::string review = fmt::format("review{}", lane), check = fmt::format("check{}", lane);
        Json read_only = {{"access", "read_only"}, {"isolation", "worktree"}};
        Json scope = Json::array({fmt::format("pkg{}", lane)});
        // With 16 lanes these are lanes 0, 4, 8 and 12; every other writer keeps to its own
        // package folder.
        if (lane % 4 == 0) scope.push_back("CHANGELOG.md");
        nodes.push_back({{"id", plan}, {"kind", "agent_task"}, {"title", "Plan " + plan},
                         {"instructions", "Plan the lane."}, {"workspace", read_only},
                         {"executor", {{"agent", "auto"}}},
                         {"estimate", {{"inputTokens", 1000}, {"outputTokens", 300}, {"durationMs", 60000}}}});
        // Odd lanes write with codex and even ones with claude_code, so the writers that share the
        // file all use claude_code.
        nodes.push_back({{"id", write}, {"kind", "agent_task"}, {"title", "Write " + write},
                         {"instructions", "Implement the lane."},
                         {"workspace", {{"access", "write"}, {"isolation", "worktree"}, {"writeScope", scope}}},
                         {"executor", {{"agent", lane % 2 ? "codex" : "claude_code"}, {"effort", "high"}}},
                         {"acceptanceCriteria", {"tests pass", "docs updated"}},
                         {"estimate", {{"inputTokens", 8000}, {"outputTokens", 2500}, {"durationMs", 600000}}}});
        nodes.push_back({{"id", review}, {"kind", "review_gate"}, {"title", "Review " + write},
                         {"instructions", "Review the lane."}, {"workspace", read_only},
                         {"executor", {{"agent", "claude_code"}, {"permissionProfile", "supervised"}}},
                         {"estimate", {{"inputTokens", 5000}, {"outputTokens", 800}, {"durationMs", 120000}}}});
        // A command gate carries a command in place of an executor, and its estimate holds a
        // duration but no tokens.
        nodes.push_back({{"id", check}, {"kind", "command_gate"}, {"title", "Test " + write},
                         {"command", "make test"}, {"workspace", read_only}, {"estimate", {{"durationMs", 90000}}}});
        edge(plan, write);
        edge(write, review);
        edge(review, check);
    }
    // The budget has to cover the whole plan: maxSteps equals the node count, and the input
    // estimates come to 14,000 tokens a lane, or 896,000 for 64 lanes, far below the limit.
    return {{"id", "def-wide"}, {"version", 1}, {"nodes", nodes}, {"edges", edges},
            {"policy", {{"maxConcurrency", 8}}}, {"budget", {{"maxSteps", 4 * lanes}, {"maxInputTokens", 100000000}}}};
}

struct WidePlan {
    explicit WidePlan(int lanes)
        : input(test::v2_start_input(test::compile_v2_plan(wide_definition(lanes)))), text(dump_json(input.plan)) {}
    // Must stay declared before text, whose initialiser dumps input.plan; members are initialised
    // in the order they are declared.
    orchestration::StartOrchestrationRunInput input;
    std::string text;
};

// The plan of 16 lanes (64 nodes) or 64 lanes (256 nodes), built once.
WidePlan const& wide_plan(std::int64_t nodes) {
    // The first call builds both sizes, whichever is asked for. The benchmarks call this ahead of
    // their loops, so compiling the plans is not timed. An argument other than 64 gets the large
    // plan.
    static WidePlan const small(16);
    static WidePlan const large(64);
    return nodes == 64 ? small : large;
}

void BM_ParseV2Plan(benchmark::State& state) {
    auto const& plan = wide_plan(state.range(0));
    for (auto _ : state) {
        // The last argument turns exceptions off, so malformed text would give a discarded value
        // instead of a throw.
        auto parsed = Json::parse(plan.text, nullptr, false);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plan.text.size()));
}
BENCHMARK(BM_ParseV2Plan)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_ValidateV2StartPlan(benchmark::State& state) {
    auto const& plan = wide_plan(state.range(0));
    // Checked once before timing, since a rejected plan could return early and pass for a fast
    // validation. The path is that of a default binding, as the plan was compiled without one of
    // its own.
    if (auto r = orchestration::validate_v2_start_plan(plan.input, test::V2PlanBinding{}.project_path); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto r = orchestration::validate_v2_start_plan(plan.input, test::V2PlanBinding{}.project_path);
        benchmark::DoNotOptimize(r);
    }
    // The validator takes the input already built, not the text; counting the text's size gives a
    // rate that can be set beside the parse.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plan.text.size()));
}
BENCHMARK(BM_ValidateV2StartPlan)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravel
