// The studio's client list of a cabinet of 500 clients with 4 cases each,
// beside reading and parsing the same 2,500 JSON files alone; and a vault
// backup of 2,000 fiches beside `cp -a` of the same folder.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/fs.h"
#include "json/json.h"
#include "practice/backups.h"
#include "practice/cabinet.h"
#include "practice/cases.h"
#include "practice/vault.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using namespace ravel;
using namespace ravel::practice;

// Times two operations on folders of client data against plain baselines, with each pair of
// benchmarks working from one shared fixture on disk. A fixture is built on the first call to its
// accessor, ahead of the timed loop, and its temporary directory stays until the program exits, so
// repeated runs of a benchmark reuse it. Benchmarks must leave the fixture as they found it, since
// the next one reads the same files. Setup failures abort the program, because a partial fixture
// would give misleading times.
struct BigCabinet {
    test::TempDir dir;
    stdfs::path root;
    std::vector<stdfs::path> files;

    BigCabinet() {
        root = dir / "Cab";
        if (!create_cabinet(dir.path(), "Cab", "generic")) std::abort();
        for (int c = 0; c < 500; ++c) {
            auto detail = create_client(root, fmt::format("Client {:03}", c));
            if (!detail) std::abort();
            files.push_back(root / detail->folder_name / "client.json");
            for (int k = 0; k < 4; ++k) {
                // The case number contains slashes, such as 7/2/2026 for c = 7 and k = 2, so the
                // file path below is built from the returned number_slug and not from this text.
                auto record = create_case(root, detail->folder_name, fmt::format("{}/{}/2026", c, k));
                if (!record) std::abort();
                files.push_back(case_json_path(root, detail->folder_name, record->number_slug));
            }
        }
    }
};

BigCabinet& cabinet() {
    static BigCabinet instance;
    return instance;
}

void BM_ListClients(benchmark::State& state) {
    auto& cab = cabinet();
    for (auto _ : state) {
        auto clients = list_clients(cab.root);
        if (!clients || clients->size() != 500) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(clients);
    }
}
BENCHMARK(BM_ListClients)->Unit(benchmark::kMillisecond);

void BM_ReadAndParseTheSameFiles(benchmark::State& state) {
    auto& cab = cabinet();
    for (auto _ : state) {
        std::size_t n = 0;
        for (auto const& f : cab.files) {
            auto text = read_file(f);
            auto parsed = parse_json(*text);
            // Summing the sizes gives DoNotOptimize one value that depends on every parsed file.
            n += parsed->size();
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReadAndParseTheSameFiles)->Unit(benchmark::kMillisecond);

struct BigVault {
    test::TempDir dir;
    stdfs::path root;
    BigVault() {
        root = dir / "Cab";
        ClientRecord record{1, "id", "", {}, {}, "notes", "", "", "", {}, "t", "t"};
        for (int c = 0; c < 2000; ++c) {
            // The record is reused and only its name changes; zero padding gives 2,000 distinct
            // names, Client 0000 to Client 1999.
            record.name = fmt::format("Client {:04}", c);
            if (!save_client_fiche(root, record.name, record, "")) std::abort();
        }
    }
};

BigVault& vault() {
    static BigVault instance;
    return instance;
}

void BM_RunBackup(benchmark::State& state) {
    auto& v = vault();
    test::TempDir backups;
    for (auto _ : state) {
        if (!run_backup(v.root, backups.path())) state.SkipWithError("backup failed");
    }
}
BENCHMARK(BM_RunBackup)->Unit(benchmark::kMillisecond);

void BM_CpDashA(benchmark::State& state) {
    auto& v = vault();
    test::TempDir backups;
    // With an existing target directory, cp -a would nest the vault inside it, so the previous
    // copy is removed first. That removal and the shell's start count in the timed work; on the
    // first pass rm -rf finds nothing and still succeeds.
    std::string copy = fmt::format("rm -rf '{0}/copy' && cp -a '{1}' '{0}/copy'", backups.path().string(),
                                   vault_dir(v.root).string());
    for (auto _ : state) {
        if (std::system(copy.c_str()) != 0) state.SkipWithError("cp failed");
    }
}
BENCHMARK(BM_CpDashA)->Unit(benchmark::kMillisecond);

}  // namespace
