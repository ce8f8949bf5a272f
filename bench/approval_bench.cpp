// The approval round trip: a tool call of the Claude Code hook script (bash
// and curl, or bash and the native helper) against the running approval server, an auto-allowed Read and a
// call put to the user and answered at once, beside a bare curl POST to the
// same server and the same calls from an in-process HTTP client.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/claude_code/hook_scripts.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "http/loopback_server.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/build_paths.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

// A server over a fake shell whose user answers every prompt at once from
// another thread, as the front end would.
struct Rig {
    test::TempDir dir;
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "bench"}};
    CommandContext app{shell, pool};
    std::shared_ptr<AppState> state =
        std::make_shared<AppState>(Database::open((dir / "ravelthorn.db").string()).value());
    std::shared_ptr<LoopbackServer> server;
    fs::path script = dir / "approval-hook.sh";
    std::atomic<bool> stop{false};
    std::thread user;

    Rig() {
        shell.states().manage(state);
        state->approval_state->set_app_handle(app);
        server = approval::start_approval_server(state->approval_state).value();
        std::ofstream(script) << agents::claude_code::approval_hook_script_text();
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(dir / "home/.ravelthorn");
        SessionInfo info;
        info.id = "s1";
        info.project_path = "/p";
        state->sessions.lock()->emplace("s1", info);
        user = std::thread([this] {
            std::size_t answered = 0;
            while (!stop) {
                if (!shell.wait_for_events("tool-approval-request", answered + 1, std::chrono::milliseconds(100)))
                    continue;
                auto events = shell.events("tool-approval-request");
                for (; answered < events.size(); ++answered)
                    (void)state->approval_state->resolve(events[answered].payload["requestId"], true, std::nullopt);
            }
        });
    }
    ~Rig() {
        stop = true;
        user.join();
        server->stop();
        pool.shutdown();
    }

    std::string path = "/usr/bin:/bin";

    std::vector<std::string> env() const {
        return {"PATH=" + path, "HOME=" + (dir / "home").string(), "RAVELTHORN_SESSION_ID=s1",
                "RAVELTHORN_APPROVAL_PORT=" + std::to_string(server->port()),
                "RAVELTHORN_APPROVAL_TOKEN=" + state->approval_state->access_token()};
    }
    std::string run(std::vector<std::string> argv, std::string const& input) const {
        SpawnOptions options;
        options.argv = std::move(argv);
        options.env = env();
        options.in = Stdio::Pipe;
        auto out = run_with_deadline(options, std::chrono::seconds(30), input);
        return out ? out->stdout_text : std::string();
    }
};

std::string const kRead = R"({"tool_name":"Read","tool_input":{"file_path":"a"}})";
std::string const kBash = R"({"tool_name":"Bash","tool_input":{"command":"make"}})";

void check_allowed(benchmark::State& state, std::string const& answer) {
    if (answer.find("\"allow\"") == std::string::npos) state.SkipWithError(("not allowed: " + answer).c_str());
}

void BM_HookScriptRead(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) check_allowed(state, rig.run({"/bin/bash", rig.script.string()}, kRead));
}
BENCHMARK(BM_HookScriptRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same script when jq is not installed (it falls back to bash patterns).
void BM_HookScriptReadWithoutJq(benchmark::State& state) {
    Rig rig;
    fs::path bin = rig.dir / "bin";
    fs::create_directories(bin);
    for (char const* tool : {"bash", "curl", "cat", "wc", "date", "mv"}) fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    rig.path = bin.string();
    for (auto _ : state) check_allowed(state, rig.run({"/bin/bash", rig.script.string()}, kRead));
}
BENCHMARK(BM_HookScriptReadWithoutJq)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same script handing the call to the native helper, as the application
// writes it when the helper is installed beside it.
void BM_HookScriptReadThroughHelper(benchmark::State& state) {
    Rig rig;
    std::ofstream(rig.script) << agents::claude_code::approval_hook_script_text(test::build_program("ravelthorn-hook"));
    for (auto _ : state) check_allowed(state, rig.run({"/bin/bash", rig.script.string()}, kRead));
}
BENCHMARK(BM_HookScriptReadThroughHelper)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HookScriptAskedAndAnswered(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) check_allowed(state, rig.run({"/bin/bash", rig.script.string()}, kBash));
}
BENCHMARK(BM_HookScriptAskedAndAnswered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCurlPost(benchmark::State& state) {
    Rig rig;
    std::string const url = "http://127.0.0.1:" + std::to_string(rig.server->port()) + "/tool-approval";
    std::string const token = std::string(approval::kApprovalTokenHeader) + ": " +
                              rig.state->approval_state->access_token();
    for (auto _ : state)
        check_allowed(state, rig.run({"/usr/bin/curl", "-s", "-X", "POST", "-H", "Content-Type: application/json",
                                      "-H", token, "--data-binary", "@-", url},
                                     kRead));
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of starting and collecting a child alone, for reading the above.
void BM_SpawnTrue(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) benchmark::DoNotOptimize(rig.run({"/bin/true"}, "x"));
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessClient(benchmark::State& state, std::string const& body) {
    Rig rig;
    httplib::Client client("127.0.0.1", rig.server->port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    httplib::Headers headers{{std::string(approval::kApprovalTokenHeader), rig.state->approval_state->access_token()}};
    for (auto _ : state) {
        auto r = client.Post("/tool-approval", headers, body, "application/json");
        check_allowed(state, r ? r->body : std::string());
    }
}
BENCHMARK_CAPTURE(BM_InProcessClient, Read, kRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_InProcessClient, AskedAndAnswered, kBash)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ravel
