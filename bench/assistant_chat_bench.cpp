// The line handling of a provider's answer stream, beside a bare split of the
// same bytes at line feeds: a recorded stream of 10,000 chunks, each one
// OpenAI-style "data: " line of about 120 bytes, with some lines split across
// chunks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "assistant_chat/sse_lines.h"
#include "assistant_chat/stream_events.h"

namespace {

using namespace ravel::assistant_chat;

std::vector<std::string> const& recorded_stream() {
    static std::vector<std::string> const chunks = [] {
        std::string all;
        for (int i = 0; i < 10'000; ++i)
            all += "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token " +
                   std::to_string(i) + " héllo\"},\"finish_reason\":null}]}\n\n";
        // 10,000 chunks of nearly equal size, so that lines straddle chunks.
        std::vector<std::string> out;
        std::size_t const size = all.size() / 10'000;
        for (std::size_t i = 0; i < 10'000; ++i)
            out.push_back(all.substr(i * size, i == 9'999 ? std::string::npos : size));
        return out;
    }();
    return chunks;
}

// The floor: the same bytes split at line feeds, with nothing decoded or trimmed.
void BM_BareLineSplit(benchmark::State& state) {
    auto const& chunks = recorded_stream();
    for (auto _ : state) {
        std::string pending;
        std::size_t lines = 0;
        for (auto const& chunk : chunks) {
            pending += chunk;
            std::size_t start = 0;
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
                benchmark::DoNotOptimize(pending.data() + start);
                ++lines;
                start = end + 1;
            }
            pending.erase(0, start);
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_BareLineSplit)->Unit(benchmark::kMillisecond);

// The chat's line handling: each chunk checked as UTF-8, complete lines cut
// out and trimmed.
void BM_SseLineHandling(benchmark::State& state) {
    auto const& chunks = recorded_stream();
    for (auto _ : state) {
        SseLineBuffer buffer;
        std::size_t lines = 0;
        for (auto const& chunk : chunks)
            buffer.feed(chunk, [&](std::string_view line) {
                benchmark::DoNotOptimize(line.data());
                ++lines;
            });
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_SseLineHandling)->Unit(benchmark::kMillisecond);

// The same with every data line read as the OpenAI answer it is (its JSON
// parsed, the text piece appended).
void BM_SseLinesWithPayloads(benchmark::State& state) {
    auto const& chunks = recorded_stream();
    for (auto _ : state) {
        SseLineBuffer buffer;
        StreamState stream;
        for (auto const& chunk : chunks)
            buffer.feed(chunk, [&](std::string_view line) {
                benchmark::DoNotOptimize(handle_stream_line(ChatProvider::OpenAi, line, stream));
            });
        benchmark::DoNotOptimize(stream.text.size());
    }
}
BENCHMARK(BM_SseLinesWithPayloads)->Unit(benchmark::kMillisecond);

}  // namespace
