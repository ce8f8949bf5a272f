// Mapping the "session/update" lines of a long ACP turn (OpenCode's shapes:
// message and thought chunks, tool calls and their updates, usage updates)
// into normalised events, beside a plain JSON parse (ordered_json DOM) of the
// same lines. Four ways: the live route (the stdout reader's routing of each
// line, hot updates read off a token tape, then the notification loop's
// mapping of what it queues), every line through the client's general
// reader, the parsed params handed to the mapper alone, and the parse alone
// as the reference.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/acp/client.h"
#include "agents/acp/event_mapper.h"
#include "agents/acp/update_line.h"
#include "agents/acp/wire.h"
#include "json/json.h"

namespace ravel::agents::acp {
namespace {

constexpr char const* kSession = "ses_4f2a9c1d7e3b5a60f8e2d1c4b7a9";

std::string update_line(std::string const& update, std::string const& meta = {}) {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"{}",{}"update":{}}}}})",
                       kSession, meta, update);
}

// A long turn as an ACP agent streams it: a run of thought chunks, then per
// tool call its start, a few in-progress updates and its completion, each
// followed by a usage update; a long answer in message chunks at the end.
std::vector<std::string> const& turn_lines() {
    static std::vector<std::string> const lines = [] {
        std::vector<std::string> out;
        for (int word = 0; word < 60; ++word) {
            out.push_back(update_line(fmt::format(
                R"({{"sessionUpdate":"agent_thought_chunk","content":{{"type":"text","text":" checking how the `demo` crate runs step {} "}}}})",
                word)));
        }
        for (int call = 0; call < 8; ++call) {
            std::string const id = fmt::format("call_{:08x}", 0x5eed0000 + call);
            out.push_back(update_line(fmt::format(
                R"({{"sessionUpdate":"tool_call","toolCallId":"{}","title":"cargo test --workspace","kind":"execute","status":"pending","locations":[{{"path":"/home/dev/demo/crates/demo/src/lib.rs"}}],"rawInput":{{"command":"cargo test --workspace","description":"Run the workspace tests","timeout":120000}}}})",
                id)));
            for (int step = 0; step < 4; ++step) {
                out.push_back(update_line(fmt::format(
                    R"({{"sessionUpdate":"tool_call_update","toolCallId":"{}","status":"in_progress","content":[{{"type":"content","content":{{"type":"text","text":"test tests::case_{:03} ... ok\n   Compiling ravel-demo v0.1.0 (/home/dev/demo/crates/demo)\n"}}}}]}})",
                    id, step)));
            }
            out.push_back(update_line(fmt::format(
                R"({{"sessionUpdate":"tool_call_update","toolCallId":"{}","status":"completed","content":[{{"type":"content","content":{{"type":"text","text":"test result: ok. 40 passed; 0 failed\n"}}}}],"rawOutput":{{"output":"test result: ok. 40 passed; 0 failed\n","metadata":{{"exit":0,"truncated":false}}}}}})",
                id)));
            out.push_back(update_line(
                fmt::format(R"({{"sessionUpdate":"usage_update","used":{},"size":400000,"cost":{{"amount":{:.4f},"currency":"USD"}}}})",
                            8123 * (call + 1), 0.0125 * (call + 1)),
                fmt::format(R"("_meta":{{"totalTokens":{}}},)", 8123 * (call + 1))));
        }
        for (int word = 0; word < 200; ++word) {
            out.push_back(update_line(fmt::format(
                R"({{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":" the `demo` crate's test {} passes"}}}})",
                word)));
        }
        return out;
    }();
    return lines;
}

std::int64_t turn_bytes() {
    std::int64_t bytes = 0;
    for (auto const& line : turn_lines()) bytes += static_cast<std::int64_t>(line.size());
    return bytes;
}

std::shared_ptr<AcpEventMapper> session_mapper() {
    auto state = std::make_shared<AcpSessionState>();
    state->lock()->context_window = 400000;
    auto mapper = std::make_shared<AcpEventMapper>(AgentId::OpenCode, "OpenCode", "bench-session", state);
    mapper->begin_turn();
    return mapper;
}

void count_lines(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * turn_bytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(turn_lines().size()));
}

// The live route: the stdout reader reads a hot update (message and thought
// chunks, usage) off its token tape into the few members the mapper reads,
// the client reads every other line; each hands the notification on as method
// and params, and the notification loop maps it. The hand-over through the
// loop's queue and the emission are left out: every way pays them alike. Each
// pass is one turn, begun as a prompt begins it.
void BM_AcpLiveRoute(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    auto mapper = session_mapper();
    std::size_t events = 0;
    AcpClient client(std::make_shared<AcpOutgoingQueue>(), 0,
                     [&](std::string const& method, Json params) {
                         events += mapper->handle_notification_with_mode_fence(method, params, false).events.size();
                     },
                     nullptr);
    AcpUpdateLineReader updates;
    std::string const label = "bench-session";
    for (auto _ : state) {
        for (auto const& line : turn_lines()) route_acp_line(updates, client, line, label);
        mapper->begin_turn();
    }
    benchmark::DoNotOptimize(events);
    if (events == 0) state.SkipWithError("the turn gave no events");
    count_lines(state);
}
BENCHMARK(BM_AcpLiveRoute);

// Every line through the client's general reader: the JSON-RPC parse of the
// whole line, then the mapper on its params.
void BM_AcpGeneralReaderRoute(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    auto mapper = session_mapper();
    std::size_t events = 0;
    AcpClient client(std::make_shared<AcpOutgoingQueue>(), 0,
                     [&](std::string const& method, Json params) {
                         events += mapper->handle_notification_with_mode_fence(method, params, false).events.size();
                     },
                     nullptr);
    std::string const label = "bench-session";
    for (auto _ : state) {
        for (auto const& line : turn_lines()) client.handle_incoming_line(line, label);
        mapper->begin_turn();
    }
    benchmark::DoNotOptimize(events);
    count_lines(state);
}
BENCHMARK(BM_AcpGeneralReaderRoute);

// The mapper alone on params parsed beforehand: what the mapping itself costs.
void BM_AcpMapParsedParams(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    auto mapper = session_mapper();
    std::vector<Json> params;
    for (auto const& line : turn_lines()) params.push_back(Json::parse(line)["params"]);
    for (auto _ : state) {
        for (auto const& p : params) {
            auto out = mapper->handle_update_with_mode_fence(p, false);
            benchmark::DoNotOptimize(out);
        }
        mapper->begin_turn();
    }
    count_lines(state);
}
BENCHMARK(BM_AcpMapParsedParams);

// The reference: the same lines parsed into ordered_json values only.
void BM_AcpOrderedJsonParse(benchmark::State& state) {
    for (auto _ : state) {
        for (auto const& line : turn_lines()) {
            Json value = Json::parse(line);
            benchmark::DoNotOptimize(value);
        }
    }
    count_lines(state);
}
BENCHMARK(BM_AcpOrderedJsonParse);

}  // namespace
}  // namespace ravel::agents::acp
