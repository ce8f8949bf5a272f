// The fixture of the Codex session tests: an application state with a real
// database and ledger in a temporary data directory, a fake shell that
// records events, and the fake `codex` app-server with its record directory.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/codex/codex_adapter.h"
#include "agents/codex/process_handle.h"
#include "agents/ledger_registrar.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex::session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in the order written, and that order matters: the paths need dir, and app is
// built from the shell and the pool. They are destroyed in reverse, so the temporary directory
// goes last.
struct CodexSessionFixture : ::testing::Test {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    fs::path records = dir / "records";
    fs::path workspace = dir / "work";
    fs::path scenarios = dir / "scenarios";
    fs::path codex_home = dir / "codex-home";
    std::shared_ptr<ravel::test::FakeShell> shell = std::make_shared<ravel::test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::string session_id = uuid_v4();
    std::string fake;

    // Ignoring SIGPIPE keeps a write to a dead app-server from killing the test process; the write
    // fails with an error instead. The directories come first because the database file is opened
    // inside one of them.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        for (auto const& d : {records, workspace, scenarios, codex_home, dir / "data", dir / "home"})
            fs::create_directories(d);
        // Home, data and Codex directories point into the temporary directory instead of the
        // user's own. The FAKE_CODEX variables tell the fake where to record and where its
        // scenarios lie.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("CODEX_HOME", codex_home.string())
            .set("FAKE_CODEX_RECORD", records.string())
            .set("FAKE_CODEX_SCENARIO", scenarios.string())
            .unset("ZQ_CODEX_WIRE_LOG");
        fake = ravel::test::install_fake_codex(dir / "bin").string();
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        // The shell gets the same state object the test holds, so a test can read and change what
        // the session code works with.
        shell->states().manage(state);
    }

    // Pool tasks may still use the shell and the state, so the members are kept until the threads
    // are idle or 15 s have passed.
    void TearDown() override {
        ravel::test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }

    // Shortened waits let tests reach a timeout quickly, and some tests count on the values: 300ms
    // for an interrupt's acknowledgement, 100ms before an exit report. A test that needs another
    // bound changes its copy before spawn.
    CodexLaunchSettings settings() {
        CodexLaunchSettings s = default_codex_launch_settings();
        s.reap_limits.term_grace = 20ms;
        s.reap_limits.term_to_kill_pause = 20ms;
        s.timing.exit_report_delay = 100ms;
        s.handle_timing.interrupt_ack_wait = 300ms;
        s.handle_timing.model_list_wait = 300ms;
        s.request_limit = 5s;
        return s;
    }

    SessionConfig config() {
        SessionConfig c;
        c.session_id = session_id;
        c.project_path = (dir / "project").string();
        c.workspace_path = workspace.string();
        return c;
    }

    /// Queues one scenario for the next app-server start.
    void scenario(std::vector<Json> steps) {
        // Shared by the tests of one process, so names do not repeat: 101.jsonl, then 102.jsonl.
        // Starting above 100 keeps three digits, so name order equals queue order up to 999.jsonl.
        static int counter = 0;
        ravel::test::write_scenario(scenarios / (std::to_string(100 + ++counter) + ".jsonl"), steps);
    }

    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn(SessionConfig c, CodexLaunchSettings s) {
        // Every start claims one scenario: an empty one when the test queued none.
        bool queued = false;
        // A file left unclaimed by an earlier start counts as queued too, so a test that starts
        // again has to clear it first.
        for (auto const& e : fs::directory_iterator(scenarios)) queued = queued || e.path().extension() == ".jsonl";
        if (!queued) scenario({});
        CodexAdapter adapter(std::move(s));
        return adapter.spawn_session(app, fake, std::nullopt, std::move(c));
    }
    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn() { return spawn(config(), settings()); }

    // The cast is unchecked and holds because spawn gets its handles from CodexAdapter. The handle
    // must not be null, and the reference ends with it.
    static CodexProcessHandle& codex(std::unique_ptr<AgentProcessHandle>& h) {
        return static_cast<CodexProcessHandle&>(*h);
    }

    /// The fake's record of the app-server started so far.
    ravel::test::FakeRun server_run() {
        // The sign-in probe runs the fake too, hence the check of the mode. A test that starts
        // twice removes the records first, or it may get the earlier run.
        auto run = ravel::test::wait_for_fake_run(records,
                                                  [](ravel::test::FakeRun const& r) { return r.mode() == "app-server"; });
        EXPECT_TRUE(run);
        // After a timeout the check above has failed, and an empty run lets the caller go on.
        return run.value_or(ravel::test::FakeRun{});
    }

    /// The requests of one method the app-server received, in order.
    std::vector<Json> requests(std::string const& method) {
        // Reads the record afresh on each call and does not wait for a request still on its way.
        std::vector<Json> out;
        for (auto const& line : server_run().stdin_lines) {
            auto parsed = parse_json(line);
            if (parsed && parsed->value("method", "") == method) out.push_back(*parsed);
        }
        return out;
    }
    bool wait_for_request(std::string const& method, std::size_t count = 1) {
        return ravel::test::eventually([&] { return requests(method).size() >= count; }, 10s);
    }

    std::string chat() const { return "codex-chat-" + session_id; }
    std::string activity() const { return "codex-activity-" + session_id; }

    std::vector<Json> events_of(std::string const& channel, std::string_view type) const {
        std::vector<Json> out;
        for (auto const& e : shell->events(channel))
            if (e.payload.value("type", "") == type) out.push_back(e.payload);
        return out;
    }
    // The count is the total so far, not the number of new events: 2 waits for the second one even
    // if the first came long ago.
    bool wait_for_event(std::string const& channel, std::string_view type, std::size_t count = 1,
                        std::chrono::milliseconds limit = 10s) const {
        return ravel::test::eventually([&] { return events_of(channel, type).size() >= count; }, limit);
    }

    std::size_t ledger_records() const {
        auto dir_path = dir / "data" / "process-ownership" / "v1";
        if (!fs::exists(dir_path)) return 0;
        std::size_t n = 0;
        for (auto const& e : fs::directory_iterator(dir_path)) n += e.path().extension() == ".json";
        return n;
    }
};

}  // namespace ravel::agents::codex::session_test
