// Reading the Claude Code CLI's stream lines into typed events, beside a
// plain JSON parse (ordered_json DOM) of the same lines.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "agents/claude_code/stream_reader.h"
#include "json/json.h"
#include "support/build_paths.h"

namespace ravel::agents::claude_code {
namespace {

// Every line of the captured transcripts, in file order.
std::vector<std::string> const& transcript_lines() {
    static std::vector<std::string> const lines = [] {
        std::vector<std::string> out;
        for (char const* file : {"text_turn.jsonl", "tool_denied_by_hook.jsonl",
                                 "tool_allowed_with_control_responses.jsonl", "interrupted_turn.jsonl",
                                 "api_401.jsonl", "api_429_usage_limit.jsonl"}) {
            std::ifstream in(test::source_root() / "tests/agents/claude_code/fixtures" / file);
            for (std::string line; std::getline(in, line);) out.push_back(line);
        }
        return out;
    }();
    return lines;
}

std::int64_t transcript_bytes() {
    std::int64_t bytes = 0;
    for (auto const& line : transcript_lines()) bytes += static_cast<std::int64_t>(line.size());
    return bytes;
}

// The stream reader: text to RawStreamEvent, envelopes unwrapped.
void BM_StreamLineReader(benchmark::State& state) {
    auto const& lines = transcript_lines();
    StreamLineReader reader;
    for (auto _ : state) {
        for (auto const& line : lines) {
            auto event = reader.read(line);
            if (!event) state.SkipWithError("a captured line did not read");
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetBytesProcessed(state.iterations() * transcript_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_StreamLineReader);

// The reference: the same lines parsed into ordered_json values only.
void BM_OrderedJsonDomParse(benchmark::State& state) {
    auto const& lines = transcript_lines();
    for (auto _ : state) {
        for (auto const& line : lines) {
            Json value = Json::parse(line);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(state.iterations() * transcript_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_OrderedJsonDomParse);

}  // namespace
}  // namespace ravel::agents::claude_code
