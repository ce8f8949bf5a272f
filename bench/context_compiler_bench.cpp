// The context compiler on a project store of 3,000 claims over 600 files:
// a whole compile (classification, retrieval, reranking, the value gate and
// the packet) beside retrieval alone, with the median and worst call of each
// against the prompt's 150 ms budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "project_context/compiler/pipeline.h"
#include "project_context/compiler/retrieval.h"
#include "project_context/storage/database.h"
#include "support/temp_dir.h"

namespace pc = ravel::project_context;

namespace {

// Builds one database of generated rows on first use and runs both benchmarks over it with the
// same fixed task and repository state, so their figures can be compared. The rows come from the
// loop index alone, so every run measures the same data. Each benchmark reads the clock around its
// calls, gathers the times in a vector and turns them into counters after the loop. The keys "p"
// and "w" must agree in the rows, the live state and the retrieval call.
constexpr int kClaims = 3000;
constexpr int kFiles = 600;

char const* const kWords[] = {"parser", "cache",  "session", "token",   "render", "socket", "schema",  "index",
                              "worker", "queue",  "config",  "adapter", "stream", "commit", "journal", "lease"};

// The directory is declared before the database so that it is destroyed after it: the handle is
// released while the directory still stands.
struct Fixture {
    ravel::test::TempDir dir;
    std::shared_ptr<pc::storage::PcDatabase> db;

    Fixture() {
        db = *pc::storage::PcDatabase::open(dir / "bench.sqlite3");
        std::vector<pc::storage::FileRow> files;
        for (int f = 0; f < kFiles; ++f) {
            pc::storage::FileRow row;
            // The running number keeps paths unique although the words repeat: file 18 becomes
            // src/session/cache18.rs, from word 18 % 16 = 2 and word 18 / 16 = 1.
            row.path = "src/" + std::string(kWords[f % 16]) + "/" + kWords[(f / 16) % 16] + std::to_string(f) + ".rs";
            row.content_hash = "h" + std::to_string(f);
            row.size = 100;
            row.classification = "source";
            files.push_back(row);
        }
        (void)db->upsert_files("p", "w", files);
        std::vector<pc::Claim> claims;
        for (int i = 0; i < kClaims; ++i) {
            pc::Claim c;
            c.id = "claim-" + std::to_string(i);
            c.claim_type = static_cast<pc::ClaimType>(i % 9);
            // The divisors make the four words change at different rates, and the note number
            // keeps each text unique where the words recur. Claim 100 reads "The render of the
            // journal keeps cache state per queue (note 100)."
            c.claim_text = std::string("The ") + kWords[i % 16] + " of the " + kWords[(i / 7) % 16] + " keeps " +
                           kWords[(i / 3) % 16] + " state per " + kWords[(i / 11) % 16] + " (note " +
                           std::to_string(i) + ").";
            c.scope.project_key = "p";
            c.scope.workspace_key = "w";
            // 3,000 claims over 600 files give each file five: claims 5, 605, 1205, 1805 and 2405
            // share file 5.
            c.scope.paths = {files[static_cast<std::size_t>(i % kFiles)].path};
            c.authority = static_cast<pc::Authority>(1 + i % 6);
            c.confidence = 0.5F + static_cast<float>(i % 5) / 10.0F;
            c.status = i % 13 == 0 ? pc::ClaimStatus::Provisional : pc::ClaimStatus::Verified;
            c.negative_knowledge = i % 29 == 0;
            c.source_fingerprint = "fp" + std::to_string(i);
            c.created_at = "2026-01-01T00:00:00.000Z";
            c.updated_at = c.created_at;
            pc::EvidenceRef ref;
            ref.id = "ev-" + c.id;
            ref.source_type = i % 2 ? "static_tool" : "git_history";
            ref.source_uri = "file:" + c.scope.paths.front();
            ref.path = c.scope.paths.front();
            ref.captured_at = c.created_at;
            c.evidence_refs.push_back(ref);
            claims.push_back(std::move(c));
        }
        // Stored in batches of 500, six calls for 3,000 claims; the min keeps the last end
        // iterator inside the vector if the claim count stops being a multiple of 500.
        for (std::size_t start = 0; start < claims.size(); start += 500)
            (void)db->upsert_claims(std::vector<pc::Claim>(claims.begin() + static_cast<std::ptrdiff_t>(start),
                                                           claims.begin() +
                                                               static_cast<std::ptrdiff_t>(std::min(start + 500, claims.size()))));
        (void)db->bump_index_generation();
    }
};

Fixture& fixture() {
    // Built on the first call and kept until the program exits; both benchmarks call it before
    // their loops, so filling the store is not timed.
    static Fixture f;
    return f;
}

pc::TaskInput task() {
    return pc::extract_task_input(
        "Fix the session token cache in src/session/cache3.rs: the parser drops the stream after a commit, "
        "and `cargo test -p worker` fails");
}

pc::LiveRepositoryState live() {
    pc::LiveRepositoryState state;
    state.project_key = "p";
    state.workspace_key = "w";
    state.branch = "main";
    state.head = "0123456789abcdef0123456789abcdef01234567";
    state.unstaged = {"src/parser/queue5.rs"};
    state.index_generation = 1;
    state.incomplete = false;
    return state;
}

// Sorts the caller's vector in place, so the order of the calls is lost. It needs at least one
// sample, since both reads index into the vector. With 200 samples the median is element 100, the
// upper of the two middle values.
void report(benchmark::State& state, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["worst_ms"] = samples.back();
}

void BM_CompileContext(benchmark::State& state) {
    auto& f = fixture();
    auto const input = task();
    auto const snapshot = live();
    pc::compiler::SessionContext session{"s1", "claude_code", "/repo", "/repo", {}, {}};
    ravel::ProjectContextConfig config;
    config.enabled = true;
    pc::compiler::CompileBudget const budget{8000, 12000, std::chrono::milliseconds(150)};
    std::vector<double> samples;
    double compiled = 0;
    double candidates = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto result = pc::compiler::compile_context(input, session, snapshot, budget, *f.db, config);
        if (auto const* packet = std::get_if<pc::CompiledPacket>(&result)) {
            compiled += 1;
            // Overwritten by each packet: the counter shows the last compiled call's count, and 0
            // if no call gave a packet.
            candidates = static_cast<double>(packet->metrics.candidate_count);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        benchmark::DoNotOptimize(result);
    }
    // A call that yields another result is still timed but lowers this share: 150 packets in 200
    // calls give 0.75.
    state.counters["compiled_share"] = compiled / static_cast<double>(samples.size());
    state.counters["candidates"] = candidates;
    report(state, samples);
}

void BM_RetrievalAlone(benchmark::State& state) {
    auto& f = fixture();
    auto const input = task();
    auto const snapshot = live();
    // Classified once before the loop, so that the samples hold retrieval only.
    auto const kind = pc::classify(input);
    std::vector<double> samples;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto found = pc::compiler::retrieve_with_touched_within(*f.db, "p", "w", input, kind.task_type, kind.risk,
                                                                snapshot, {}, 120, std::chrono::milliseconds(60));
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        benchmark::DoNotOptimize(found);
    }
    report(state, samples);
}

}  // namespace

BENCHMARK(BM_CompileContext)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_RetrievalAlone)->Unit(benchmark::kMillisecond)->Iterations(200);
