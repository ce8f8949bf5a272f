// Translating the Codex app-server's notification lines of a long turn into
// normalised events, beside a plain JSON parse (ordered_json DOM) of the same
// lines. Four ways: the live route (the stdout reader's dispatch of each line,
// then the worker's translation of what it queues), straight from the line
// alone (hot notifications read off a token tape), the parsed message handed
// to the translator (the general way, for comparison), and the parse alone as
// the reference.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/codex/child_tasks.h"
#include "agents/codex/jsonrpc.h"
#include "agents/codex/translation.h"
#include "agents/codex/translation_line.h"
#include "json/json.h"

namespace ravel::agents::codex {
namespace {

constexpr char const* kThread = "019b2c1e-6f2a-7d40-9a51-3c8e2f0b4d17";
constexpr char const* kTurn = "019b2c1e-7a11-7c22-8e33-44f5a6b7c8d9";

// A long turn as the app-server sends it: item starts and completions around
// runs of command-output and agent-message deltas, with a token-usage update
// after each command.
std::vector<std::string> const& turn_lines() {
    static std::vector<std::string> const lines = [] {
        std::vector<std::string> out;
        auto params_tail = fmt::format(R"("threadId":"{}","turnId":"{}")", kThread, kTurn);
        out.push_back(fmt::format(
            R"({{"method":"turn/started","params":{{"threadId":"{}","turn":{{"id":"{}","items":[],"status":"inProgress","error":null}}}}}})",
            kThread, kTurn));
        for (int command = 0; command < 8; ++command) {
            std::string const id = fmt::format("call_{:08x}", 0x5eed0000 + command);
            out.push_back(fmt::format(
                R"({{"method":"item/started","params":{{"item":{{"type":"commandExecution","id":"{}","command":"/bin/bash -lc 'cargo test --workspace'","cwd":"/home/dev/demo","processId":null,"status":"inProgress","commandActions":[{{"type":"unknown","command":"cargo test --workspace"}}],"aggregatedOutput":null,"exitCode":null,"durationMs":null}},{}}}}})",
                id, params_tail));
            for (int chunk = 0; chunk < 40; ++chunk) {
                out.push_back(fmt::format(
                    R"({{"method":"item/commandExecution/outputDelta","params":{{{},"itemId":"{}","delta":"test tests::case_{:03} ... ok\n   Compiling ravel-demo v0.1.0 (/home/dev/demo/crates/demo)\n"}}}})",
                    params_tail, id, chunk));
            }
            out.push_back(fmt::format(
                R"({{"method":"item/completed","params":{{"item":{{"type":"commandExecution","id":"{}","command":"/bin/bash -lc 'cargo test --workspace'","cwd":"/home/dev/demo","processId":null,"status":"completed","commandActions":[],"aggregatedOutput":"test result: ok. 40 passed; 0 failed\n","exitCode":0,"durationMs":4210}},{}}}}})",
                id, params_tail));
            out.push_back(fmt::format(
                R"({{"method":"thread/tokenUsage/updated","params":{{{},"tokenUsage":{{"total":{{"totalTokens":{},"inputTokens":{},"cachedInputTokens":3456,"outputTokens":133,"reasoningOutputTokens":64}},"last":{{"totalTokens":8123,"inputTokens":7990,"cachedInputTokens":3456,"outputTokens":133,"reasoningOutputTokens":64}},"modelContextWindow":258400}}}}}})",
                params_tail, 8123 * (command + 1), 7990 * (command + 1)));
        }
        std::string const message = "msg_5e6f7a8b9c0d";
        out.push_back(fmt::format(
            R"({{"method":"item/started","params":{{"item":{{"type":"agentMessage","id":"{}","text":"","phase":"final_answer"}},{}}}}})",
            message, params_tail));
        for (int word = 0; word < 200; ++word) {
            out.push_back(fmt::format(
                R"({{"method":"item/agentMessage/delta","params":{{{},"itemId":"{}","delta":" the `demo` crate's test {} passes"}}}})",
                params_tail, message, word));
        }
        out.push_back(fmt::format(
            R"({{"method":"item/completed","params":{{"item":{{"type":"agentMessage","id":"{}","text":"All tests pass.","phase":"final_answer"}},{}}}}})",
            message, params_tail));
        out.push_back(fmt::format(
            R"({{"method":"turn/completed","params":{{"threadId":"{}","turn":{{"id":"{}","items":[],"status":"completed","error":null}}}}}})",
            kThread, kTurn));
        return out;
    }();
    return lines;
}

std::int64_t turn_bytes() {
    std::int64_t bytes = 0;
    for (auto const& line : turn_lines()) bytes += static_cast<std::int64_t>(line.size());
    return bytes;
}

Translator session_translator() {
    auto state = std::make_shared<ThreadState>();
    state->set_thread_id(kThread);
    return Translator("bench-session", state);
}

void count_lines(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * turn_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(turn_lines().size()));
}

// The live route: the stdout reader reads each line once and hands a hot
// notification on as its tokenised line, any other notification as method and
// params; the worker translates each. The hand-over through the worker's
// queue and the emission are left out: both ways pay them alike.
void BM_CodexLiveRoute(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    Translator const translator = session_translator();
    std::size_t events = 0;
    CodexClient client(std::make_shared<OutgoingQueue>(), 0,
                       [&](std::string const& method, Json params) {
                           events += translator.on_notification(method, params).size();
                       },
                       nullptr);
    CodexStdoutDispatch reader("bench-session", client, [&](TokenizedLine& line) {
        events += NotificationLineTranslator::translate(translator, line).size();
    });
    for (auto _ : state) {
        for (auto const& line : turn_lines()) reader.dispatch(line);
    }
    benchmark::DoNotOptimize(events);
    if (events == 0) state.SkipWithError("the turn gave no events");
    count_lines(state);
}
BENCHMARK(BM_CodexLiveRoute);

// Line text to events, the hot notifications read straight off the tape.
void BM_CodexLineTranslation(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    Translator const translator = session_translator();
    NotificationLineTranslator lines;
    for (auto _ : state) {
        for (auto const& line : turn_lines()) {
            auto events = lines.translate(translator, line);
            benchmark::DoNotOptimize(events);
        }
    }
    count_lines(state);
}
BENCHMARK(BM_CodexLineTranslation);

// Line text to events through the parsed message: the JSON-RPC line reader,
// then the translator on the params.
void BM_CodexParsedTranslation(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    Translator const translator = session_translator();
    for (auto _ : state) {
        for (auto const& line : turn_lines()) {
            auto message = jsonrpc::parse_line(line);
            if (!message) state.SkipWithError("a turn line did not read");
            auto const& notification = std::get<jsonrpc::Notification>(message->body);
            auto events = translator.on_notification(notification.method, notification.params);
            benchmark::DoNotOptimize(events);
        }
    }
    count_lines(state);
}
BENCHMARK(BM_CodexParsedTranslation);

// The reference: the same lines parsed into ordered_json values only.
void BM_CodexOrderedJsonParse(benchmark::State& state) {
    for (auto _ : state) {
        for (auto const& line : turn_lines()) {
            Json value = Json::parse(line);
            benchmark::DoNotOptimize(value);
        }
    }
    count_lines(state);
}
BENCHMARK(BM_CodexOrderedJsonParse);

}  // namespace
}  // namespace ravel::agents::codex
