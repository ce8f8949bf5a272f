// The workspace build signature of a 20,000-file tree, beside `find` printing
// the size and modification time of every file of the same tree.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "process/subprocess.h"
#include "run_modes/build_signature.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;

// 200 folders of 100 small files, built once per process.
struct SignatureTree {
    test::TempDir dir;
    std::filesystem::path root = dir / "project";
    SignatureTree() {
        for (int d = 0; d < 200; ++d)
            for (int f = 0; f < 100; ++f)
                test::write_text(root / fmt::format("src/m{:03}/file{:03}.ts", d, f), "export const x = 1;\n");
    }
};

SignatureTree const& tree() {
    static SignatureTree const t;
    return t;
}

void BM_WorkspaceBuildSignature20000Files(benchmark::State& state) {
    std::string const root = tree().root.string();
    for (auto _ : state) benchmark::DoNotOptimize(run_modes::workspace_build_signature(root));
}
BENCHMARK(BM_WorkspaceBuildSignature20000Files)->Unit(benchmark::kMillisecond);

void BM_FindSizeAndMtime20000Files(benchmark::State& state) {
    for (auto _ : state) {
        SpawnOptions options;
        options.argv = {"find", tree().root.string(), "-type", "f", "-printf", "%s %T@\n"};
        benchmark::DoNotOptimize(run_with_deadline(options, std::chrono::seconds(60)));
    }
}
BENCHMARK(BM_FindSizeAndMtime20000Files)->Unit(benchmark::kMillisecond);

}  // namespace
