// The fixture of the Claude Code session tests: an application state with a
// real database and ledger in a temporary data directory, a fake shell that
// records events, the fake `claude` with its record directory, and /proc
// checks of the CLI's process group.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/claude_code/claude_code_adapter.h"
#include "agents/claude_code/process_handle.h"
#include "agents/ledger_registrar.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code::session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The pids of the processes whose process group is pgid (zombies included).
inline std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (!proc) return members;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // After ")": state, ppid, pgrp.
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid) members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return members;
}

/// Waits up to 10 s until no process of the group remains.
inline bool group_gone(pid_t pgid) {
    return test::eventually([pgid] { return group_members(pgid).empty(); }, 10s);
}

/// True while pid names a process that is not a zombie.
inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

/// The real ledger with failures on request: a refused registration (it
/// remembers the pid it was asked to record) or a group shutdown that cannot
/// claim its record.
class ScriptedRegistrar final : public ProcessRegistrar {
public:
    bool refuse_registration = false;
    bool refuse_shutdown = false;
    std::atomic<std::uint32_t> refused_pid{0};

    std::expected<RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, pid_tracker::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) override {
        if (!refuse_registration) return real_.register_session_workspace(pid, kind, session_id, workspace);
        refused_pid = pid;
        return std::unexpected(std::string("the ledger is read-only"));
    }
    std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const& registration, std::chrono::milliseconds grace) override {
        if (refuse_shutdown) return std::unexpected(std::string("the record is claimed elsewhere"));
        return real_.start_group_shutdown(registration, grace);
    }
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) override {
        return real_.complete_exit(registration);
    }

private:
    LedgerRegistrar real_;
};

struct ClaudeSessionFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedEnv env;
    fs::path records = dir / "records";
    fs::path workspace = dir / "work";
    fs::path scenarios = dir / "scenarios";
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::optional<SemVer> cli_version = SemVer::parse("2.1.348");
    std::string session_id = uuid_v4();
    std::optional<std::string> fake;
    /// The ledger the launches use; a test may script failures into it.
    std::shared_ptr<ScriptedRegistrar> registrar = std::make_shared<ScriptedRegistrar>();

    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        fs::create_directories(records);
        fs::create_directories(workspace);
        fs::create_directories(scenarios);
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "home");
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("FAKE_CLAUDE_RECORD", records.string())
            .set("FAKE_CLAUDE_SCENARIO", scenarios.string())
            .unset("RAVELTHORN_RAW_STREAM_LOG")
            .unset("CLAUDECODE")
            .set("CLAUDE_CODE_ENTRYPOINT", "cli");
        fake = test::install_fake_claude(dir / "bin").string();
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        state->approval_state = std::make_shared<ApprovalServerState>();
        shell->states().manage(state);
    }

    void TearDown() override {
        // Let every session task finish before the shell and pool go.
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }

    LaunchSettings settings() {
        LaunchSettings s;
        s.registrar = registrar;
        s.reap_limits.term_grace = 20ms;
        s.reap_limits.term_to_kill_pause = 20ms;
        s.timing.exit_report_delay = 100ms;
        s.read_version = [this](fs::path const&) { return cli_version; };
        return s;
    }

    SessionConfig config() {
        SessionConfig c;
        c.session_id = session_id;
        c.project_path = (dir / "project").string();
        c.workspace_path = workspace.string();
        return c;
    }

    /// Queues one scenario for the next CLI start.
    void scenario(std::vector<Json> steps) {
        static int counter = 0;
        test::write_scenario(scenarios / (std::to_string(100 + ++counter) + ".jsonl"), steps);
    }

    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn(SessionConfig c, std::optional<std::uint16_t> port = 4242,
                                                           std::optional<std::string> binary = std::nullopt) {
        ClaudeCodeAdapter adapter(settings());
        return adapter.spawn_session(app, binary.value_or(*fake), port, std::move(c));
    }

    /// The fake's record of the one CLI started so far.
    test::FakeRun the_run() {
        auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.mode() == "session"; });
        EXPECT_TRUE(run);
        return run.value_or(test::FakeRun{});
    }

    std::string chat() const { return "claude-chat-" + session_id; }

    /// The payloads of the chat events of one "type".
    std::vector<Json> chat_events(std::string_view type) const {
        std::vector<Json> out;
        for (auto const& e : shell->events(chat()))
            if (e.payload.value("type", "") == type) out.push_back(e.payload);
        return out;
    }

    bool wait_for_chat(std::string_view type, std::size_t count = 1, std::chrono::milliseconds limit = 15s) const {
        return test::eventually([&] { return chat_events(type).size() >= count; }, limit);
    }

    std::size_t ledger_records() const {
        auto dir_path = dir / "data" / "process-ownership" / "v1";
        if (!fs::exists(dir_path)) return 0;
        std::size_t n = 0;
        for (auto const& e : fs::directory_iterator(dir_path)) n += e.path().extension() == ".json";
        return n;
    }

    static ClaudeCodeProcessHandle& claude(std::unique_ptr<AgentProcessHandle>& h) {
        return static_cast<ClaudeCodeProcessHandle&>(*h);
    }
};

}  // namespace ravel::agents::claude_code::session_test
