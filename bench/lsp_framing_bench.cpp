// Reading one 1 MiB diagnostics frame from a language server's output
// (header block, body, JSON) beside parsing the same body alone: what the
// framing adds to the parse that any reader pays.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/unique_fd.h"
#include "json/json.h"
#include "language_services/transport.h"

namespace {

using namespace ravel;

// A publishDiagnostics message of about 1 MiB.
std::string diagnostics_body() {
    Json params = Json::object();
    params["uri"] = "file:///home/user/project/src/main.cpp";
    params["version"] = 42;
    Json list = Json::array();
    // The list is serialised afresh before each item, so building costs time quadratic in the item
    // count. The loop stops once the list's text alone reaches 1,048,576 bytes; the envelope added
    // below takes the body slightly past that.
    for (int i = 0; dump_json(list).size() < (1u << 20); ++i) {
        Json d = Json::object();
        d["range"] = Json{{"start", {{"line", i}, {"character", 4}}}, {"end", {{"line", i}, {"character", 17}}}};
        // Cycles through the protocol's severities 1 to 4: i = 3 gives 4, i = 4 gives 1 again.
        d["severity"] = 1 + i % 4;
        d["code"] = "unused-variable";
        d["source"] = "clangd";
        d["message"] = "unused variable 'value_" + std::to_string(i) + "' [-Wunused-variable]";
        list.push_back(std::move(d));
    }
    params["diagnostics"] = std::move(list);
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = "textDocument/publishDiagnostics";
    message["params"] = std::move(params);
    return dump_json(message);
}

// Built on the first call and kept for the process, so both benchmarks work on identical bytes.
std::string const& body() {
    static std::string const text = diagnostics_body();
    return text;
}

void BM_ReadFrame1MiB(benchmark::State& state) {
    // Content-Length counts the body's bytes only, without the header or the blank line.
    std::string const frame = "Content-Length: " + std::to_string(body().size()) + "\r\n\r\n" + body();
    UniqueFd fd(::memfd_create("frame", MFD_CLOEXEC));
    // A short write fails here as -1 does, and the error set before the loop keeps it from
    // running.
    if (::write(fd.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) state.SkipWithError("write");
    // The write left the offset at the frame's end, so even the first pass must rewind.
    for (auto _ : state) {
        ::lseek(fd.get(), 0, SEEK_SET);
        language_services::FdReader reader(fd.get());
        auto value = language_services::read_frame(reader);
        if (!value) state.SkipWithError("read_frame failed");
        benchmark::DoNotOptimize(value);
    }
    // Counts the header too: 27 bytes more per iteration than the parse below, with a seven-digit
    // length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadFrame1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseBody1MiB(benchmark::State& state) {
    for (auto _ : state) {
        auto value = parse_json(body());
        if (!value) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ParseBody1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
