// Project-context evidence: a full scan of a 20,000-file repository, cold
// (every file read and hashed) and warm (fingerprints reused), beside what
// it cannot avoid — "git ls-files -z" plus one lstat per listed file; and
// the generic evidence provider over that scan with a fresh and with a warm
// content cache; and the live-state collection of a repository with 200
// changed paths against the 75 ms budget of agent turns.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "git/git_runner.h"
#include "project_context/evidence/generic.h"
#include "project_context/identity.h"
#include "project_context/live_state.h"
#include "project_context/scanner.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pc = ravel::project_context;
using namespace std::chrono_literals;

struct ScanFixture {
    ravel::test::TempDir dir;
    ravel::test::GitRepo repo = ravel::test::make_large_repo(dir / "repo", 200, 100);
    pc::ProjectDescriptor descriptor = pc::identity::describe(repo.path().string(), std::nullopt).value();
    std::map<std::string, pc::storage::FileMetadata> prior;
    pc::scanner::ScanOutcome scan;
};

ScanFixture& fixture() {
    static auto* f = [] {
        auto* made = new ScanFixture();
        auto const cold = pc::scanner::scan_with_options(made->descriptor, {}, {}, {}, 25000);
        for (auto const& row : cold.rows) made->prior[row.path] = {row.size, row.mtime_ms, row.content_hash};
        made->scan = cold;
        return made;
    }();
    return *f;
}

void BM_ScanCold(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto outcome = pc::scanner::scan_with_options(f.descriptor, {}, {}, {}, 25000);
        benchmark::DoNotOptimize(outcome.rows.data());
        state.counters["rows"] = static_cast<double>(outcome.rows.size());
        state.counters["hashed"] = static_cast<double>(outcome.hashed_files);
    }
}
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanWarm(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto outcome = pc::scanner::scan_with_options(f.descriptor, {}, f.prior, {}, 25000);
        benchmark::DoNotOptimize(outcome.rows.data());
        state.counters["hashed"] = static_cast<double>(outcome.hashed_files);
    }
}
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without the untracked listing, whose directory walk git does.
void BM_ScanWarmTrackedOnly(benchmark::State& state) {
    auto& f = fixture();
    ravel::ProjectContextConfig config;
    config.include_safe_untracked = false;
    for (auto _ : state) {
        auto outcome = pc::scanner::scan_with_options(f.descriptor, config, f.prior, {}, 25000);
        benchmark::DoNotOptimize(outcome.rows.data());
    }
}
BENCHMARK(BM_ScanWarmTrackedOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the listing and one status per listed file.
void BM_LsFilesAndStat(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto out = ravel::git::run_git_output_with_timeout(f.repo.path(), {"ls-files", "-z"}, 15s);
        std::string_view text = out->stdout_bytes;
        std::size_t stats = 0;
        while (!text.empty()) {
            auto const nul = text.find('\0');
            struct ::stat status {};
            if (::lstat((f.repo.path() / std::string(text.substr(0, nul))).c_str(), &status) == 0) ++stats;
            if (nul == std::string_view::npos) break;
            text.remove_prefix(nul + 1);
        }
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_LsFilesAndStat)->Unit(benchmark::kMillisecond)->UseRealTime();

pc::evidence::EvidenceRequest generic_request(ScanFixture const& f) {
    pc::evidence::EvidenceRequest request;
    request.descriptor = f.descriptor;
    return request;
}

// The generic provider over the scan with a fresh cache: every file it asks
// for is read and summarised.
void BM_GenericFreshCache(benchmark::State& state) {
    auto& f = fixture();
    auto const request = generic_request(f);
    for (auto _ : state) {
        auto cache = std::make_shared<pc::evidence::generic::GenericContentCache>();
        auto result = pc::evidence::generic::collect_from_scan_started(request, f.scan, cache, nullptr, {},
                                                                       std::chrono::steady_clock::now(), 30s);
        state.counters["candidates"] = static_cast<double>(result.candidates.size());
    }
}
BENCHMARK(BM_GenericFreshCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a warm cache: no file is read again.
void BM_GenericWarmCache(benchmark::State& state) {
    auto& f = fixture();
    auto const request = generic_request(f);
    auto cache = std::make_shared<pc::evidence::generic::GenericContentCache>();
    (void)pc::evidence::generic::collect_from_scan_started(request, f.scan, cache, nullptr, {},
                                                           std::chrono::steady_clock::now(), 30s);
    for (auto _ : state) {
        auto result = pc::evidence::generic::collect_from_scan_started(request, f.scan, cache, nullptr, {},
                                                                       std::chrono::steady_clock::now(), 30s);
        state.counters["cached"] = static_cast<double>(cache->size());
        benchmark::DoNotOptimize(result.candidates.data());
    }
}
BENCHMARK(BM_GenericWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

struct DirtyFixture {
    ravel::test::TempDir dir;
    ravel::test::GitRepo repo = ravel::test::make_large_repo(dir / "repo", 20, 100);
    pc::ProjectDescriptor descriptor;
    DirtyFixture() {
        // 200 tracked files edited in place, two per folder.
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 10; ++f) {
                char name[64];
                std::snprintf(name, sizeof name, "d%03d/f%03d.txt", d, f);
                repo.write(name, "changed " + std::to_string(d * 10 + f) + "\n");
            }
        descriptor = pc::identity::describe(repo.path().string(), std::nullopt).value();
    }
};

DirtyFixture& dirty() {
    static auto* f = new DirtyFixture();
    return *f;
}

// The whole collection (status, operation, 200 fingerprints) with no budget.
void BM_LiveStateCollect200Changed(benchmark::State& state) {
    auto& f = dirty();
    for (auto _ : state) {
        auto s = pc::live_state::collect_core(f.descriptor, {}, true, 200, 0, 2s);
        state.counters["changed"] = static_cast<double>(s.changed_paths().size());
    }
}
BENCHMARK(BM_LiveStateCollect200Changed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snapshot of agent turns: 75 ms budget, 64 paths fingerprinted.
void BM_LiveStateSnapshot200Changed(benchmark::State& state) {
    auto& f = dirty();
    ravel::TaskPool pool{ravel::TaskPool::Options{.name = "bench"}};
    std::int64_t complete = 0;
    for (auto _ : state) {
        auto s = pc::live_state::snapshot(pool, f.descriptor, {}, 75ms);
        complete += s.gathered ? 1 : 0;
    }
    state.counters["gathered"] = static_cast<double>(complete) / static_cast<double>(state.iterations());
    pool.shutdown();
}
BENCHMARK(BM_LiveStateSnapshot200Changed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
