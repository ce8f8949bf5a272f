// Resident memory of the application's side of ten idle Claude Code
// sessions: each session is the fake `claude` started through the Claude
// Code adapter (ledger registration, hook scripts, the seven session tasks),
// served one streamed turn, then left idle. The figures are this process's
// own resident set (the CLIs' memory is reported apart), read from
// /proc/self/status.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "agents/claude_code/claude_code_adapter.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSessions = 10;

// A field of /proc/<pid>/status in kB ("VmRSS", "Threads", ...); 0 when absent.
long status_field(std::string const& pid, std::string const& name) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

bool turn_completed(ravel::test::FakeShell& shell, std::string const& session_id) {
    for (auto const& e : shell.events("claude-chat-" + session_id))
        if (e.payload.value("type", "") == "turn_complete") return true;
    return false;
}

}  // namespace

int main() {
    using namespace ravel;
    spdlog::set_level(spdlog::level::warn);
    test::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "work");
    test::ScopedEnv env;
    env.set("HOME", (dir / "home").string())
        .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
        .unset("FAKE_CLAUDE_SCENARIO")
        .unset("FAKE_CLAUDE_RECORD")
        .unset("RAVELTHORN_RAW_STREAM_LOG");
    fs::path const fake = test::install_fake_claude(dir / "bin");

    long const at_start = status_field("self", "VmRSS");
    auto shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    auto db = Database::open((dir / "data" / "ravelthorn.db").string());
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
        return 1;
    }
    auto state = std::make_shared<AppState>(*db);
    shell->states().manage(state);
    long const with_state = status_field("self", "VmRSS");

    agents::claude_code::ClaudeCodeAdapter adapter;
    std::vector<std::unique_ptr<agents::AgentProcessHandle>> handles;
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
        agents::SessionConfig config;
        config.session_id = uuid_v4();
        config.project_path = (dir / "work").string();
        config.model = "claude-fake-1";
        auto spawned = adapter.spawn_session(app, fake.string(), 9, std::move(config));
        if (!spawned) {
            std::fprintf(stderr, "spawn: %s\n", spawned.error().message().c_str());
            return 1;
        }
        ids.push_back((*spawned)->session_id());
        if (auto sent = (*spawned)->send_user_message("Say hello"); !sent) {
            std::fprintf(stderr, "send: %s\n", sent.error().message().c_str());
            return 1;
        }
        handles.push_back(std::move(*spawned));
    }
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    for (auto const& id : ids) {
        while (!turn_completed(*shell, id)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "session %s did not complete its turn\n", id.c_str());
                return 1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::this_thread::sleep_for(1s);  // idle

    long const idle = status_field("self", "VmRSS");
    long const threads = status_field("self", "Threads");
    long clis = 0;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        long ppid = 0;
        char state_char = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state_char, &ppid) != 2)
            continue;
        if (ppid == ::getpid()) clis += status_field(name, "VmRSS");
    }

    std::printf("Claude Code sessions: %d idle (fake CLI, one turn each)\n", kSessions);
    std::printf("  resident at start:              %7.1f MiB\n", mib(at_start));
    std::printf("  with application state:         %7.1f MiB\n", mib(with_state));
    std::printf("  with %2d idle sessions:          %7.1f MiB (%.2f MiB per session, %ld threads)\n", kSessions,
                mib(idle), mib(idle - with_state) / kSessions, threads);
    std::printf("  the fake CLIs themselves:       %7.1f MiB (not counted above)\n", mib(clis));

    for (auto& h : handles) std::move(*h).shutdown();
    handles.clear();
    pool.shutdown();
    return 0;
}
