// Large requests and answers of the command frame: write_file_content and
// read_file_content of 4 KiB and 1 MiB of source text through the headless
// harness (first byte of the request written to the answer's line read),
// each in turn with a bare durable save of the same bytes (a temporary
// beside the file, fsync, rename, the folder's fsync) within one loop; and
// the request's decoding and the answer's encoding alone, in bytes per
// second, beside nlohmann's own parser and serialiser; a request refused at
// its last byte, one of escaped emoji and one of many keys, decoded alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "interleaved_pairs.h"

#include "json/json.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace ravel;

// Source-like text of about size bytes: indented lines with quotes,
// backslashes, tabs and some text beyond ASCII.
std::string source_text(std::size_t size) {
    static char const* const lines[] = {
        "    if (value == \"quoted\\n\") return path + \"/\" + name;  // a comment\n",
        "\tstd::string text = fmt::format(\"{} → {}\", left, right);\n",
        "    // Größe und Länge: naïve café, 日本語のテキスト 🚀\n",
        "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight * 0.5;\n",
        "}\n",
        "\n",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += lines[i % std::size(lines)];
    out.resize(size);
    // Never a cut character at the end.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

// The harness's answers are read as text, never parsed, so the figure is
// the application's alone.
struct Fixture {
    test::TempDir dir;
    test::Harness harness{{.data_dir = dir / "data", .home = dir / "home"}};
    fs::path folder = dir / "files";
    Fixture() { fs::create_directories(folder); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The floor: the bytes saved durably, as an editor saves a file.
bool durable_save(fs::path const& file, std::string const& bytes) {
    fs::path const temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    return ok;
}

std::string request_line(long id, std::string const& cmd, Json args) {
    Json line = Json::object();
    line["id"] = id;
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    return dump_json(line);
}

// The request's round trip in turn with the bare save of content, pair by
// pair; the answer must be expected.
void beside_durable_save(benchmark::State& state, std::string const& line, std::string const& expected,
                         std::string const& content, fs::path const& bare) {
    auto& harness = fixture().harness;
    bench::InterleavedPairs pairs;
    for (auto _ : state) {
        bench::Section floor_section;
        bool const saved = durable_save(bare, content);
        auto const floor = floor_section.elapsed();
        bench::Section ours_section;
        std::string const answer = harness.send_line_for_answer_text(line);
        auto const ours = ours_section.elapsed();
        if (!saved || answer != expected) {
            state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
            return;
        }
        pairs.add(ours.first, floor.first);
        state.SetIterationTime(ours.first / 1000);
    }
    pairs.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() + expected.size()));
}

void BM_write_file_content_beside_durable_save(benchmark::State& state) {
    auto const size = std::to_string(state.range(0));
    std::string const content = source_text(static_cast<std::size_t>(state.range(0)));
    fs::path const file = fixture().folder / ("written-" + size + ".txt");
    std::string const line =
        request_line(1, "write_file_content", Json{{"filePath", file.string()}, {"content", content}});
    beside_durable_save(state, line, "{\"id\":1,\"ok\":null}", content, fixture().folder / ("bare-" + size));
}

void BM_read_file_content_beside_durable_save(benchmark::State& state) {
    auto const size = std::to_string(state.range(0));
    std::string const content = source_text(static_cast<std::size_t>(state.range(0)));
    fs::path const file = fixture().folder / ("read-" + size + ".txt");
    test::write_text(file, content);
    std::string const line = request_line(2, "read_file_content", Json{{"filePath", file.string()}});
    beside_durable_save(state, line, "{\"id\":2,\"ok\":" + dump_json(Json(content)) + "}", content,
                        fixture().folder / ("bare-read-" + size));
}

std::string const& request_of_1mib() {
    static std::string const text =
        request_line(3, "write_file_content", Json{{"filePath", "/tmp/x.txt"}, {"content", source_text(1 << 20)}});
    return text;
}

void BM_decode_request(benchmark::State& state) {
    std::string const& text = request_of_1mib();
    for (auto _ : state) {
        auto parsed = parse_json_fast(text);
        if (!parsed) state.SkipWithError("the request did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The checking parser the requests went through before (nlohmann's lexer).
void BM_decode_request_by_nlohmann(benchmark::State& state) {
    std::string const& text = request_of_1mib();
    for (auto _ : state) {
        auto parsed = parse_json(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A request of a 16 MiB text refused at its last byte (a byte that is not
// UTF-8), told by the fast reader and by the checking parser alone.
std::string const& refused_request() {
    static std::string const text = R"({"id":4,"cmd":"write_file_content","args":{"content":")" +
                                    std::string(std::size_t{16} << 20, 'a') + "\xff\"}}";
    return text;
}

void BM_refuse_request(benchmark::State& state) {
    std::string const& text = refused_request();
    for (auto _ : state) {
        auto parsed = parse_json_fast(text);
        if (parsed) state.SkipWithError("the request was read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_refuse_request_by_nlohmann(benchmark::State& state) {
    std::string const& text = refused_request();
    for (auto _ : state) {
        auto parsed = parse_json(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A request of 16 MiB of emoji as an ensure-ascii writer escapes them.
std::string const& escaped_emoji_request() {
    static std::string const text = [] {
        std::string content;
        while (content.size() < (std::size_t{16} << 20)) content += "\\ud83d\\ude00 text \\ud83d\\ude80\\n";
        return R"({"id":5,"cmd":"write_file_content","args":{"content":")" + content + R"("}})";
    }();
    return text;
}

void BM_decode_escaped_emoji(benchmark::State& state) {
    std::string const& text = escaped_emoji_request();
    for (auto _ : state) {
        auto parsed = parse_json_fast(text);
        if (!parsed) state.SkipWithError("the request did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_decode_escaped_emoji_by_nlohmann(benchmark::State& state) {
    std::string const& text = escaped_emoji_request();
    for (auto _ : state) {
        auto parsed = parse_json(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// An object of 200,000 keys.
void BM_decode_many_keys(benchmark::State& state) {
    static std::string const text = [] {
        std::string out = R"({"id":6,"cmd":"x","args":{)";
        for (int i = 0; i < 200'000; ++i) out += "\"key-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return out + R"("end":0}})";
    }();
    for (auto _ : state) {
        auto parsed = parse_json_fast(text);
        if (!parsed) state.SkipWithError("the request did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_encode_answer(benchmark::State& state) {
    Json const answer(source_text(1 << 20));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = dump_json(answer);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// nlohmann's strict serialiser, as answers were written before.
void BM_encode_answer_by_nlohmann(benchmark::State& state) {
    Json const answer(source_text(1 << 20));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::strict);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_write_file_content_beside_durable_save)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Iterations(31)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_file_content_beside_durable_save)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Iterations(31)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_request)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_request_by_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_refuse_request)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_refuse_request_by_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_escaped_emoji)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_escaped_emoji_by_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_many_keys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_answer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_answer_by_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
