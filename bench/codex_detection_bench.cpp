// The Codex CLI's version run at a session start, on the real CLI of the
// real-CLI tier (scripts/realcli-install.sh; the npm wrapper): a run the
// process has not made for this state of the executable (forced by a changed
// environment, which is part of the key) beside the answer kept from an
// earlier run. A start used to make two such runs; it now makes one the first
// time and none after. Each iteration times one of each, in turn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/codex/binary_detect.h"
#include "support/real_codex_cli.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_CodexVersionRunBesideKeptAnswer(benchmark::State& state) {
    test::RealCodexCliLookup lookup = test::find_real_codex_cli();
    if (!lookup.cli) {
        state.SkipWithError(("no real Codex CLI: " + lookup.skip_reason + lookup.failure).c_str());
        return;
    }
    test::TempDir data;
    ::setenv("RAVELTHORN_APP_DATA_DIR", data.path().c_str(), 1);
    std::string const binary = lookup.cli->binary.string();
    std::vector<double> fresh, kept;
    int round = 0;
    for (auto _ : state) {
        ::setenv("RAVEL_BENCH_ROUND", std::to_string(++round).c_str(), 1);
        auto start = Clock::now();
        auto first = agents::codex::binary_detect::validate_binary(binary);
        fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        auto second = agents::codex::binary_detect::validate_binary(binary);
        kept.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!first || !second || first->version != second->version) {
            state.SkipWithError("the version run failed");
            break;
        }
        state.SetIterationTime(fresh.back() / 1000);
    }
    ::unsetenv("RAVEL_BENCH_ROUND");
    if (fresh.empty() || fresh.size() != kept.size()) return;
    state.counters["run_ms"] = median(fresh);
    state.counters["kept_ms"] = median(kept);
}
BENCHMARK(BM_CodexVersionRunBesideKeptAnswer)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravel
