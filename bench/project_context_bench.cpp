// The prompt compile of project context on a workspace of 5,000 indexed
// files (50 folders of 100) with the application's context compiler:
// compile_for_prompt (governor note, bound session, store lookup, the compile
// on a pool task waited for under the 150 ms deadline, the compilation record
// in telemetry and the store) beside the compiler call alone on the same
// request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "git/git_runner.h"
#include "project_context/compiler.h"
#include "project_context/compiler/pipeline.h"
#include "project_context/identity.h"
#include "project_context/live_state.h"
#include "project_context/manager.h"
#include "project_context/storage/recovery.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace ravel::project_context;

struct Fixture {
    test::TempDir dir;
    std::unique_ptr<ProjectContextManager> manager;
    std::shared_ptr<compiler::ContextPacketCompiler> compiler = std::make_shared<compiler::ContextPacketCompiler>();
    PromptCompileRequest prompt;
    CompileRequest request;

    Fixture() {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        test::make_large_repo(dir / "repo", 50, 100);
        ProjectContextConfig config;
        config.enabled = true;
        manager = std::make_unique<ProjectContextManager>([config]() -> std::optional<ProjectContextConfig> { return config; });
        manager->set_compiler(compiler);
        std::string const project = (dir / "repo").string();
        manager->activate_session("bench", project, std::nullopt);
        // The initial build done: its provider passes no longer hold the store.
        auto built = [&] {
            auto const status = manager->status(project, std::nullopt);
            return status.indexed_files >= 5000 && (status.state == ProjectContextState::Ready ||
                                                    status.state == ProjectContextState::Partial);
        };
        while (!built()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        prompt = PromptCompileRequest{"bench", "claude", project, "", {}, "why does d042/f007.txt say hello"};
        auto d = *identity::describe(project, std::nullopt);
        request = CompileRequest{d, config, prompt, manager->registry().store(d.project_key, d.workspace_key), std::nullopt};
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CompileForPrompt(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto result = f.manager->compile_for_prompt(f.prompt);
        if (auto const* failed = std::get_if<CompileUnavailable>(&result))
            state.SkipWithError(("no packet: " + std::string(error_class_text(failed->error_class))).c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CompileForPrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompilerAlone(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.compiler->compile(f.request));
}
BENCHMARK(BM_CompilerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The working copy's state as the compiler collects it first (git status
// and the in-progress operation), the share of the compile spent in git.
void BM_LiveStateAlone(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(live_state::collect_core(f.request.descriptor, {}, true, 200, 0,
                                                          std::chrono::milliseconds(150)));
}
BENCHMARK(BM_LiveStateAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// One git status of the workspace, the floor under the live state.
void BM_GitStatusAlone(benchmark::State& state) {
    auto& f = fixture();
    std::filesystem::path const root(f.request.descriptor.workspace_path);
    for (auto _ : state)
        benchmark::DoNotOptimize(git::run_git_output_with_timeout(
            root, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z"}, std::chrono::seconds(10)));
}
BENCHMARK(BM_GitStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the compile answers on this workspace, so the figures can be read.
void BM_OutcomeOfTheCompile(benchmark::State& state) {
    auto& f = fixture();
    CompileResult result;
    for (auto _ : state) result = f.compiler->compile(f.request);
    state.SetLabel(std::holds_alternative<CompiledPacket>(result)   ? "compiled"
                   : std::holds_alternative<CompileAbstained>(result) ? "abstained: " +
                                                                            std::get<CompileAbstained>(result).reason
                                                                      : "unavailable");
}
BENCHMARK(BM_OutcomeOfTheCompile)->Iterations(1);

}  // namespace
