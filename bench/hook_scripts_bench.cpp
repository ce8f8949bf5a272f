// The Claude Code title hook, the script the CLI runs and waits for before
// every request: through the native helper and through jq, beside its floor,
// bash running a script that prints a fixed answer. The three run in turn in
// every iteration, so a machine whose speed drifts loads them alike; the
// counters are medians over the iterations, with the spread of the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude_code/hook_scripts.h"
#include "process/subprocess.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string const kPrompt =
    R"({"session_id":"s","hook_event_name":"UserPromptSubmit","prompt":"Refactor the session launch so that every )"
    R"(failure path releases what it created before returning, and add a test for \"each\" path"})";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs bash on the script with the prompt on standard input; milliseconds
// from the start to the collected exit, and what it printed.
double run_ms(fs::path const& script, std::string& printed) {
    SpawnOptions options;
    options.argv = {"/bin/bash", script.string()};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    auto const start = Clock::now();
    auto out = run_with_deadline(options, std::chrono::seconds(30), kPrompt);
    double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    printed = out ? out->stdout_text : std::string();
    return ms;
}

void BM_TitleHookBesideFloor(benchmark::State& state) {
    test::TempDir dir;
    fs::path const helper_script = dir / "title-helper.sh";
    fs::path const jq_script = dir / "title-jq.sh";
    fs::path const floor_script = dir / "floor.sh";
    test::write_text(helper_script,
                     agents::claude_code::title_hook_script_text(test::build_program("ravelthorn-hook")));
    test::write_text(jq_script, agents::claude_code::title_hook_script_text());
    test::write_text(floor_script, "#!/bin/bash\nprintf '%s\\n' '{\"hookSpecificOutput\":{\"sessionTitle\":\"t\"}}'\n");
    std::vector<double> helper, jq, floor;
    std::string helper_out, jq_out, floor_out;
    for (auto _ : state) {
        helper.push_back(run_ms(helper_script, helper_out));
        jq.push_back(run_ms(jq_script, jq_out));
        floor.push_back(run_ms(floor_script, floor_out));
        state.SetIterationTime(helper.back() / 1000);
    }
    if (helper_out != jq_out || helper_out.empty()) state.SkipWithError("the helper's answer differs from jq's");
    std::vector<double> helper_ratio, jq_ratio;
    for (std::size_t i = 0; i < helper.size(); ++i) {
        helper_ratio.push_back(helper[i] / floor[i]);
        jq_ratio.push_back(jq[i] / floor[i]);
    }
    state.counters["helper_ms"] = median(helper);
    state.counters["jq_ms"] = median(jq);
    state.counters["floor_ms"] = median(floor);
    state.counters["helper_ratio"] = median(helper_ratio);
    state.counters["helper_ratio_min"] = *std::min_element(helper_ratio.begin(), helper_ratio.end());
    state.counters["helper_ratio_max"] = *std::max_element(helper_ratio.begin(), helper_ratio.end());
    state.counters["jq_ratio"] = median(jq_ratio);
}
BENCHMARK(BM_TitleHookBesideFloor)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel
