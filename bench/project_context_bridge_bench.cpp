// The project-context tool endpoint over loopback HTTP (one kept-alive
// client): a "ping" round trip beside a "tools/call" of the query tool on a
// workspace of 1,000 indexed files whose compiler searches the store's path
// index, and beside compile_for_prompt called directly with the same task and
// the recording of an issued packet.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "json/json.h"
#include "project_context/compiler.h"
#include "project_context/manager.h"
#include "project_context/storage/recovery.h"
#include "project_context/tools/endpoint.h"
#include "runtime/task_pool.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace ravel::project_context;

// Gives the manager a compile that is one path search, so the tool call and the direct call below
// run the same small lookup and what separates their times is the way in. An empty search result
// still returns a packet, with empty text and no citations.
class PathSearchCompiler final : public ContextCompiler {
public:
    CompileResult compile(CompileRequest const& request) override {
        // The search terms are fixed and match the path named in the task text, which is not
        // parsed here. The request must carry a store, since it is dereferenced at once.
        auto paths = request.store->database->search_paths_fts(request.descriptor.project_key,
                                                               request.descriptor.workspace_key, {"d004", "f007"}, 20);
        CompiledPacket packet;
        for (auto const& path : paths) {
            packet.text += path + "\n";
            packet.citations.push_back(Citation{path, path, {}, {}, {}});
        }
        return packet;
    }
};

// Members are destroyed in reverse order: the client goes before the bridge it talks to, the
// bridge before the manager and the pool it was started with, and the folder last of all.
struct Fixture {
    test::TempDir dir;
    TaskPool pool{TaskPool::Options{.name = "bench"}};
    std::shared_ptr<ProjectContextManager> manager;
    std::shared_ptr<tools::bridge::LoopbackMcpBridge> bridge;
    std::unique_ptr<httplib::Client> client;
    std::string path;
    PromptCompileRequest prompt;

    Fixture() {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        // 10 folders of 100 files make the 1,000 that the wait below counts to. The wait has no
        // time limit, so a smaller repository here would never leave it.
        test::make_large_repo(dir / "repo", 10, 100);
        ProjectContextConfig config;
        config.enabled = true;
        manager = std::make_shared<ProjectContextManager>(
            [config]() -> std::optional<ProjectContextConfig> { return config; });
        manager->set_compiler(std::make_shared<PathSearchCompiler>());
        std::string const project = (dir / "repo").string();
        manager->activate_session("bench", project, std::nullopt);
        while (manager->status(project, std::nullopt).indexed_files < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bridge = tools::bridge::LoopbackMcpBridge::start(manager, pool).value();
        // The capability is the last part of the URL path, so each request carries it there. Its
        // scope names the same session and project that were activated above.
        std::string const capability =
            bridge->mint_scoped(McpCapabilityScope{"bench", "", "", project, project, ""}, "claude_code");
        path = "/pc-mcp/" + capability;
        client = std::make_unique<httplib::Client>("127.0.0.1", *bridge->port());
        // One connection serves all the iterations; otherwise a TCP connect would be timed with
        // each round trip. No-delay keeps small writes from being held back to be merged.
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        prompt = PromptCompileRequest{"bench", "claude_code", project, project, {}, "why does d004/f007.txt say hello"};
    }
};

// Built by the first benchmark that asks, then shared. The benchmarks fetch it ahead of their
// loops, so the set-up is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void post(benchmark::State& state, std::string const& body, bool expect_packet) {
    auto& f = fixture();
    for (auto _ : state) {
        auto r = f.client->Post(f.path, body, "application/json");
        // The result is empty when no response came, so it is tested before the status is read.
        if (!r || r->status != 200) {
            state.SkipWithError("the endpoint did not answer");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        // JSON-RPC can report an error under HTTP status 200, so the body is searched too. The
        // match is literal, without spaces around the colon, and its cost is part of the timed
        // iteration.
        if (expect_packet && r->body.find("\"status\":\"compiled\"") == std::string::npos) {
            state.SkipWithError("the query did not compile");
            break;
        }
    }
}

void BM_Ping(benchmark::State& state) { post(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false); }
// Real time, because the answer is made on another thread while this one waits.
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueryToolCall(benchmark::State& state) {
    post(state,
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ravelthorn_project_context_query",)"
         R"("arguments":{"phase":"lookup","task":"why does d004/f007.txt say hello"}}})",
         true);
}
BENCHMARK(BM_QueryToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CompileForPromptAlone(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.manager->compile_for_prompt(f.prompt));
}
BENCHMARK(BM_CompileForPromptAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The query's bookkeeping alone: the issued packet kept for the session and
// its citations written to the project store before the packet id exists.
void BM_RecordIssuedPacket(benchmark::State& state) {
    auto& f = fixture();
    // Built once outside the loop, so that only the recording is timed.
    std::vector<Citation> const citations = {Citation{"d004/f007.txt", "d004/f007.txt", {}, {}, {}}};
    for (auto _ : state) benchmark::DoNotOptimize(f.manager->record_issued_packet("bench", citations));
}
BENCHMARK(BM_RecordIssuedPacket)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
