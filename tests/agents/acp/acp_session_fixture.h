// The fixture of the ACP session tests: an application state with a real
// database and ledger in a temporary data directory, a fake shell that
// records events, and the fake ACP agent with its record directory.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/acp/event_mapper.h"
#include "agents/acp/session_start.h"
#include "agents/ledger_registrar.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"
#include "storage/database.h"
#include "support/build_paths.h"
#include "support/fake_shell.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters: app refers to shell and pool and must come after them, and dir comes first
// so that it is destroyed last, after the state and the pool that may still use its files. A test
// queues scenarios, calls start, sends prompts through the handle and then compares what the agent
// recorded with the events the shell kept. session_id is part of the channel names, so a test that
// runs several agents gives it a new value for each.
struct AcpSessionFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedEnv env;
    fs::path records = dir / "records";
    fs::path workspace = dir / "work";
    fs::path scenarios = dir / "scenarios";
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    TaskPool pool;
    CommandContext app{*shell, pool};
    std::shared_ptr<AppState> state;
    std::string session_id = uuid_v4();

    // Ignoring SIGPIPE turns a write to a dead agent's pipe into an error instead of the end of
    // the test process. The environment is set before the database and the state are made.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        for (auto const& d : {records, workspace, scenarios, dir / "data", dir / "home"}) fs::create_directories(d);
        // ledger_records reads below the same data folder. The wire log is switched off here so
        // that the caller's environment cannot turn it on; a test that wants it sets the variable
        // itself.
        env.set("HOME", (dir / "home").string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("FAKE_ACP_RECORD", records.string())
            .set("FAKE_ACP_SCENARIO", scenarios.string())
            .unset("ZQ_OPENCODE_WIRE_LOG");
        auto db = Database::open((dir / "data" / "ravelthorn.db").string());
        ASSERT_TRUE(db) << db.error().message();
        state = std::make_shared<AppState>(*db);
        shell->states().manage(state);
        SessionInfo info;
        info.id = session_id;
        info.agent_id = AgentId::OpenCode;
        info.status = SessionStatus::Starting;
        (*state->sessions.lock())[session_id] = info;
    }

    void TearDown() override {
        // Pool threads may still be working for a session, so they get up to 15 s to go idle
        // before the members they use are destroyed. Running out of time does not fail the test.
        test::eventually([&] { return pool.idle_count() == pool.thread_count(); }, 15s);
    }

    /// Queues one scenario for the next agent start.
    void scenario(std::vector<Json> steps) {
        static int counter = 0;
        // Names run 101.jsonl, 102.jsonl and so on; equal length keeps their sorted order the same
        // as their order of creation up to 999.
        test::write_scenario(scenarios / (std::to_string(100 + ++counter) + ".jsonl"), steps);
    }

    AcpSessionLaunch launch(AgentId agent = AgentId::OpenCode) {
        AcpSessionLaunch l;
        l.argv = {test::build_program("fake_acp").string(), "acp"};
        l.cwd = workspace;
        l.agent_id = agent;
        l.profile_id = agent == AgentId::Grok ? "grok" : "opencode";
        l.display_name = agent == AgentId::Grok ? "Grok Build" : "OpenCode";
        l.session_id = session_id;
        l.registrar = std::make_shared<LedgerRegistrar>();
        // Short times keep the tests quick; the tests of exit and shutdown count on the 100 ms and
        // 600 ms below.
        l.reap_limits.term_grace = 20ms;
        l.reap_limits.term_to_kill_pause = 20ms;
        l.exit_report_delay = 100ms;
        l.shutdown_timing.turn_end_wait = 600ms;
        return l;
    }

    /// Starts the agent (claiming a scenario, an empty one when none is
    /// queued) and opens its session: initialize, then session/new.
    std::unique_ptr<AcpProcessHandle> start(AcpSessionLaunch l) {
        bool queued = false;
        for (auto const& e : fs::directory_iterator(scenarios)) queued = queued || e.path().extension() == ".jsonl";
        if (!queued) scenario({});
        auto handle = start_acp_session(app, std::move(l));
        EXPECT_TRUE(handle) << (handle ? "" : handle.error().message());
        // A fatal assertion needs a void function, so a failed start is only recorded and returns
        // null, which the caller has to check.
        if (!handle) return nullptr;
        AcpClient client = (*handle)->connection().client();
        auto init = client.send_request_with_timeout("initialize", Json{{"protocolVersion", 1}}, 5s);
        EXPECT_TRUE(init) << (init ? "" : init.error().message());
        auto opened = client.send_request_with_timeout("session/new", Json{{"cwd", workspace.string()}}, 5s);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        // Prompts carry this id. The two requests above come first on the connection, which is why
        // the first prompt has request id 2.
        if (opened) (*handle)->state()->lock()->acp_session_id = opened->value("sessionId", "");
        return std::move(*handle);
    }
    std::unique_ptr<AcpProcessHandle> start() { return start(launch()); }

    test::FakeRun agent_run() {
        auto run = test::wait_for_fake_run(records, [](test::FakeRun const& r) { return r.mode() == "acp"; });
        EXPECT_TRUE(run);
        return run.value_or(test::FakeRun{});
    }
    /// The lines of one method the agent received, in order.
    std::vector<Json> received(std::string const& method) {
        std::vector<Json> out;
        // The record is read again on each call, so a test can poll this until a line arrives.
        for (auto const& line : agent_run().stdin_lines) {
            auto parsed = parse_json(line);
            if (parsed && parsed->value("method", "") == method) out.push_back(*parsed);
        }
        return out;
    }
    /// The answers the agent received to its own requests.
    std::vector<Json> answers() {
        std::vector<Json> out;
        for (auto const& line : agent_run().stdin_lines) {
            auto parsed = parse_json(line);
            // A line without a method is a response.
            if (parsed && !parsed->contains("method")) out.push_back(*parsed);
        }
        return out;
    }

    std::string chat(std::string prefix = "opencode") const { return prefix + "-chat-" + session_id; }

    // An empty type selects all events of the channel.
    std::vector<Json> events_of(std::string const& channel, std::string_view type = {}) const {
        std::vector<Json> out;
        for (auto const& e : shell->events(channel))
            if (type.empty() || e.payload.value("type", "") == type) out.push_back(e.payload);
        return out;
    }
    bool wait_for_event(std::string const& channel, std::string_view type, std::size_t count = 1,
                        std::chrono::milliseconds limit = 10s) const {
        return test::eventually([&] { return events_of(channel, type).size() >= count; }, limit);
    }
    std::vector<std::string> types_of(std::string const& channel) const {
        std::vector<std::string> out;
        for (auto const& e : events_of(channel)) out.push_back(e.value("type", ""));
        return out;
    }
    SessionStatus status() const { return state->sessions.lock()->at(session_id).status; }

    std::size_t ledger_records() const {
        auto dir_path = dir / "data" / "process-ownership" / "v1";
        // A folder that does not exist yet counts as no records.
        if (!fs::exists(dir_path)) return 0;
        std::size_t n = 0;
        for (auto const& e : fs::directory_iterator(dir_path)) n += e.path().extension() == ".json";
        return n;
    }
};

}  // namespace ravel::agents::acp::session_test
