// Monitoring hot paths beside their floors: ingesting log lines (matching,
// fingerprints, drafts) against one PCRE2 pass of the default patterns, and
// decoding and storing a protobuf trace export against plain INSERTs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "monitoring/file_source.h"
#include "monitoring/otlp_protobuf.h"
#include "storage/database.h"
#include "storage/monitor_telemetry.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace ravel::monitoring;

// Every tenth line, counting from 0, is an ERROR, so 100,000 lines hold 10,000 of them. Their job
// numbers repeat (i modulo 37) while their user numbers never do: i = 120 gives "job 9 failed for
// user 120". Each line ends in a newline, which BM_DefaultPatternPass relies on.
std::string log_lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        if (i % 10 == 0)
            text += "2024-05-01T12:00:" + std::to_string(i % 60) + "Z ERROR job " + std::to_string(i % 37) +
                    " failed for user " + std::to_string(i) + "\n";
        else
            text += "2024-05-01T12:00:00Z INFO request " + std::to_string(i) + " served in 12ms\n";
    }
    return text;
}

void BM_IngestLines(benchmark::State& state) {
    // The text and the compiled patterns are made before the loop, so neither is part of the time.
    std::string const text = log_lines(100'000);
    CompiledPatterns const patterns = compile_patterns({});
    for (auto _ : state) {
        // Each iteration gets a new engine, since the flush below consumes it. Reusing one would
        // also let an earlier pass affect the next.
        ScanEngine engine("prod");
        benchmark::DoNotOptimize(ingest_lines(text, patterns, 40, engine));
        DraftList sink;
        std::move(engine).flush_into(sink);
        benchmark::DoNotOptimize(sink.drafts.size());
    }
}
BENCHMARK(BM_IngestLines)->Unit(benchmark::kMillisecond);

// The floor: the seven default patterns tried on every line, nothing else.
void BM_DefaultPatternPass(benchmark::State& state) {
    std::string const text = log_lines(100'000);
    CompiledPatterns const patterns = compile_patterns({});
    for (auto _ : state) {
        std::size_t hits = 0;
        std::size_t start = 0;
        // The text must end in a newline. Otherwise find would return npos for the last line, and
        // npos + 1 wraps to 0, starting the scan over without end.
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            if (patterns.any_matches(std::string_view(text).substr(start, nl - start))) ++hits;
            start = nl + 1;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_DefaultPatternPass)->Unit(benchmark::kMillisecond);

// Writes seven bits a byte, lowest group first, with the top bit set on each byte but the last:
// 300 becomes AC 02. The loop tests at its end, so 0 still gives one byte.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}
// The tag is the field number shifted by three with wire type 2, so field 1 gives 0A and field 9
// gives 4A. The byte length comes before the content, so nested messages have to be built from the
// inside out.
std::string bytes_field(unsigned n, std::string const& b) { return varint(n << 3 | 2) + varint(b.size()) + b; }
// Wire type 1 has no length: always eight bytes, lowest first, whatever the value.
std::string fixed64_field(unsigned n, std::uint64_t v) {
    std::string out = varint(n << 3 | 1);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}
// The value is wrapped twice because OTLP puts a string in field 1 of a value message, which is
// itself field 2 of the pair.
std::string key_value(std::string const& k, std::string const& s) {
    return bytes_field(1, k) + bytes_field(2, bytes_field(1, s));
}

std::string export_of(int spans) {
    std::string scope;
    for (int i = 0; i < spans; ++i) {
        std::string id(8, '\0');
        // The index fills the low four bytes, lowest first, so the spans of one export differ:
        // 4999 (hex 1387) gives 87 13 00 00 and four zero bytes.
        for (int b = 0; b < 4; ++b) id[b] = static_cast<char>((i >> (8 * b)) & 0xFF);
        // All spans share one trace id. The two times are 500,000,000 ns apart, which is the 500
        // ms the plain inserts write as duration_ms.
        scope += bytes_field(2, bytes_field(1, std::string(16, 'T')) + bytes_field(2, id) + bytes_field(5, "GET /x") +
                                    fixed64_field(7, 1'700'000'000'000'000'000ULL) +
                                    fixed64_field(8, 1'700'000'000'500'000'000ULL) +
                                    bytes_field(9, key_value("http.route", "/x")));
    }
    std::string resource = bytes_field(1, key_value("service.name", "api")) +
                           bytes_field(1, key_value("ravelthorn.project.path", "/p"));
    return bytes_field(1, bytes_field(1, resource) + bytes_field(2, scope));
}

void BM_ProtobufExportStored(benchmark::State& state) {
    test::TempDir dir;
    auto db = Database::open((dir / "bench.db").string()).value();
    std::string const body = export_of(5000);
    // The same body is stored in the same database each time, so iterations after the first bring
    // span ids already sent.
    for (auto _ : state) {
        auto spans = otlp::parse_otlp_protobuf(body, *db, 1);
        benchmark::DoNotOptimize(insert_monitor_telemetry_spans(*db, *spans));
    }
}
BENCHMARK(BM_ProtobufExportStored)->Unit(benchmark::kMillisecond);

// The floor: the same 5,000 rows inserted with one prepared statement in one
// transaction, no decoding.
void BM_PlainSpanInserts(benchmark::State& state) {
    test::TempDir dir;
    auto db = Database::open((dir / "bench.db").string()).value();
    for (auto _ : state) {
        // The guard is declared first and so released last, after the statement and the
        // transaction are gone.
        auto guard = db->lock().value();
        auto tx = sqlite::Transaction::begin(guard.conn()).value();
        // OR REPLACE lets an iteration write the ids of the one before it without failing on a
        // unique key.
        auto stmt = guard->prepare(
                             "INSERT OR REPLACE INTO monitor_telemetry_spans (trace_id, span_id, parent_span_id, "
                             "project_path, service_name, operation_name, span_kind, environment, started_at, "
                             "finished_at, duration_ms, status_code, http_status, attributes_json, created_at) VALUES "
                             "(?1, ?2, '', '/p', 'api', 'GET /x', 'internal', 'dev', 1700000000, 1700000000, 500, "
                             "'unset', 0, ?3, 1)")
                        .value();
        // The statement is reset after each run, because SQLite refuses new bindings on a
        // statement that has been stepped and not reset.
        for (int i = 0; i < 5000; ++i) {
            (void)stmt.bind_all(std::string(32, '5'), std::to_string(i),
                                std::string(R"({"service.name":"api","ravelthorn.project.path":"/p","http.route":"/x"})"));
            (void)stmt.run();
            (void)stmt.reset();
        }
        (void)tx.commit();
    }
}
BENCHMARK(BM_PlainSpanInserts)->Unit(benchmark::kMillisecond);

}  // namespace
