/*
 * Runs the whole port detection against a fake shell and checks how a run can end: a port is
 * found, the time runs out, or the project's record disappears. A Scenario holds what a run shares
 * with its test: the map with one Scanning record, the output channel, and a scripted probe that
 * notes the ports it was asked about. Tests queue output beforehand, feed it from a second thread,
 * or start the run on a thread and wait for its first progress event before interfering. Results
 * are read from the record and from the shell's events.
 */
#include "preview/dev_server/port_detection.h"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "preview/dev_server/port_detector.h"
#include "runtime/task_pool.h"
#include "support/fake_shell.h"
#include "support/sync.h"

// Detection runs with short clocks, a scripted probe (the ports that
// "answer") and a scripted process-port scan.

namespace ravel::preview {
namespace {

using namespace std::chrono_literals;

constexpr char kProject[] = "/srv/app";
constexpr char kTerminal[] = "t-1";

// One run's world: the shell, the project's record and the terminal output.
struct Scenario {
    TaskPool& pool;
    test::FakeShell shell;
    std::shared_ptr<AsyncLocked<DevServerMap>> servers = std::make_shared<AsyncLocked<DevServerMap>>();
    std::shared_ptr<Channel<std::string>> output = std::make_shared<Channel<std::string>>();
    std::mutex probed_mutex;
    std::multiset<std::uint16_t> probed;

    // The record has to be in the map before a run starts, because a run whose record is gone ends
    // without a ready or an error event.
    explicit Scenario(TaskPool& p) : pool(p) {
        (*servers->lock())[kProject] = DevServerInfo{kTerminal, "devserver-x", std::nullopt, std::nullopt,
                                                     DevServerStatus::Scanning};
    }

    // The hard deadline is derived from the soft one: the default 5s gives 10s, and 300ms gives
    // 600ms. The polling periods are tens of milliseconds, so many passes fit into a run. A test
    // that needs other clocks changes the returned copy.
    DetectionSettings settings(std::set<std::uint16_t> answering, std::vector<std::uint16_t> pid_ports = {},
                               std::chrono::milliseconds soft = 5s) {
        DetectionSettings s;
        s.soft_deadline = soft;
        s.hard_deadline = soft * 2;
        s.after_output = 200ms;
        s.lsof_every = 30ms;
        s.range_every = 60ms;
        s.watchdog_every = 20ms;
        s.probe_delays = {5ms, 10ms};
        // The answering ports are copied into the probe, but the Scenario is captured by pointer
        // and must outlive the run. The lock is needed because the test thread may read the probed
        // ports while the run is still adding to them.
        s.probe = [this, answering](std::uint16_t port) {
            std::lock_guard lock(probed_mutex);
            probed.insert(port);
            return answering.contains(port);
        };
        s.scan_pid = [pid_ports](std::uint32_t) { return pid_ports; };
        return s;
    }
    DetectionInput input(std::optional<std::uint16_t> expected = std::nullopt,
                         std::optional<std::uint32_t> pid = std::nullopt) {
        return DetectionInput{&shell, &pool, servers, kProject, kTerminal, expected, pid, output, std::nullopt};
    }
    // Throws when the project's record has been erased, so the test that removes it looks at the
    // map itself.
    DevServerInfo record() { return servers->lock()->at(kProject); }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (auto const& e : shell.events("dev-server-progress")) out.push_back(e.payload["stage"].get<std::string>());
        return out;
    }
};

struct DetectionRun : ::testing::Test {
    // Declared before the scenario, which keeps a reference to it: members are built in this order
    // and destroyed in reverse.
    TaskPool pool{TaskPool::Options{.name = "detection-test", .core_threads = 4}};
    Scenario s{pool};
};

TEST_F(DetectionRun, TheFirstConfirmedCandidateOfAnyLayerWins) {
    struct Case {
        char const* name;
        std::vector<std::string> output;
        std::optional<std::uint16_t> expected;
        std::vector<std::uint16_t> pid_ports;
        std::set<std::uint16_t> answering;
        std::uint16_t winner;
        char const* stage;  // the progress stage that proposed it
    } const cases[] = {
        {"output", {"  \x1b[32mLocal:\x1b[0m   http://localhost:5199/\n"}, std::nullopt, {}, {5199}, 5199, "probing"},
        // 6200 was reported taken: only the server's own port is proposed.
        // Neither is a common port, so the common-port layer, which may look
        // before the output was read, never proposes one of them.
        {"occupied", {"Port 6200 is in use, trying another one...\nLocal: http://localhost:6201/\n"},
         std::nullopt, {}, {6200, 6201}, 6201, "probing"},
        {"process", {}, std::nullopt, {6123}, {6123}, 6123, "lsof"},
        {"configured", {}, 7123, {}, {7123}, 7123, "probing"},
        {"common", {"compiling...\n"}, std::nullopt, {}, {4321}, 4321, "range"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scenario for each row keeps the events and the record of one row from satisfying
        // the checks of the next.
        Scenario sc(pool);
        auto& shell = sc.shell;
        for (auto const& chunk : c.output) (void)sc.output->send(chunk);
        // The pid 42 stands for no real process. The scripted scan ignores it, and rows without
        // process ports pass no pid at all.
        run_port_detection(sc.input(c.expected, c.pid_ports.empty() ? std::nullopt : std::optional<std::uint32_t>(42)),
                           sc.settings(c.answering, c.pid_ports));
        DevServerInfo const info = sc.record();
        EXPECT_EQ(info.status, DevServerStatus::Detected);
        EXPECT_EQ(info.port, c.winner);
        EXPECT_EQ(info.url, "http://localhost:" + std::to_string(c.winner));
        auto ready = shell.events("dev-server-ready");
        ASSERT_FALSE(ready.empty());
        EXPECT_EQ(dump_json(ready.back().payload),
                  dump_json(Json{{"port", c.winner},
                                 {"url", "http://localhost:" + std::to_string(c.winner)},
                                 {"terminalId", kTerminal},
                                 {"projectPath", kProject}}));
        // Several layers report progress in one run, so it is enough that one event pairs the
        // winner with the expected stage. The "process" row, for example, needs port 6123
        // announced under "lsof".
        bool proposed = false;
        for (auto const& e : shell.events("dev-server-progress"))
            if (e.payload["port"] == Json(c.winner) && e.payload["stage"] == c.stage) proposed = true;
        EXPECT_TRUE(proposed);
        EXPECT_EQ(sc.stages().front(), "scanning");
        // A port reported as taken is never proposed from the output.
        if (std::string_view(c.name) == "occupied")
            for (auto const& e : shell.events("dev-server-progress")) EXPECT_NE(e.payload["port"], Json(6200));
    }
}

TEST_F(DetectionRun, NothingConfirmedInTimeMarksTheRecordFailed) {
    run_port_detection(s.input(), s.settings({}, {}, 300ms));
    EXPECT_EQ(s.record().status, DevServerStatus::Failed);
    EXPECT_EQ(s.record().port, std::nullopt);
    auto errors = s.shell.events("dev-server-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(dump_json(errors[0].payload),
              R"({"message":"Could not detect dev server port. Try entering the URL manually.","projectPath":"/srv/app"})");
    EXPECT_TRUE(s.shell.events("dev-server-ready").empty());
    EXPECT_EQ(s.shell.events("dev-server-progress").front().payload["message"],
              "Scanning terminal output and ports for dev-server URL\u2026");
}

TEST_F(DetectionRun, OutputKeepsTheRunAliveBeyondTheSoftDeadline) {
    auto settings = s.settings({}, {}, 200ms);
    // Output arrives after about 150ms and should buy another 600ms, so the run ends near 750ms
    // instead of at the soft 200ms. The hard deadline is raised too, since the derived 400ms would
    // come before that.
    settings.after_output = 600ms;
    settings.hard_deadline = 5s;
    std::thread feeder([this] {
        std::this_thread::sleep_for(150ms);
        (void)s.output->send("still compiling\n");
    });
    auto const started = std::chrono::steady_clock::now();
    run_port_detection(s.input(), settings);
    feeder.join();
    // The bound is 50ms below the expected 750ms because the feeder may already be sleeping when
    // the clock is read.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    EXPECT_EQ(s.record().status, DevServerStatus::Failed);
}

TEST_F(DetectionRun, AClosedTerminalTurnsTheCommonPortsIntoItsOccupiedOnes) {
    (void)s.output->send("Error: listen EADDRINUSE: address already in use :::5173\n");
    // The output layer reads the line long before the first common-port pass.
    auto settings = s.settings({5173});
    settings.range_every = 500ms;
    std::thread run([this, settings] { run_port_detection(s.input(), settings); });
    ASSERT_TRUE(s.shell.wait_for_events("dev-server-progress", 1));
    // Neither another terminal's id nor a payload that is not an object may count as this terminal
    // closing. If one did, the run would turn to the occupied ports before the full common pass
    // awaited below.
    s.shell.emit("dev-server-closed", Json{{"terminalId", "another"}});
    s.shell.emit("dev-server-closed", Json("not an object"));
    // A whole pass over the common ports ends with the last of them.
    ASSERT_TRUE(test::eventually([&] {
        for (auto const& e : s.shell.events("dev-server-progress"))
            if (e.payload["stage"] == "range" && e.payload["port"] == Json(std::end(kCommonDevServerPorts)[-1]))
                return true;
        return false;
    }));
    {
        std::lock_guard lock(s.probed_mutex);
        EXPECT_FALSE(s.probed.contains(5173));  // skipped while the terminal runs
    }
    s.shell.emit("dev-server-closed", Json{{"terminalId", kTerminal}});
    run.join();
    // Port 5173 answered all along but was held back as occupied. Closing the terminal makes it a
    // target, and the next pass confirms it.
    EXPECT_EQ(s.record().port, 5173);
    bool reconnect = false;
    for (auto const& e : s.shell.events("dev-server-progress"))
        if (e.payload["message"] == "Probing common dev-server port 5173 (occupied-port reconnect)\u2026") reconnect = true;
    EXPECT_TRUE(reconnect);
}

TEST_F(DetectionRun, ARemovedRecordEndsTheRunSilently) {
    std::thread run([this] { run_port_detection(s.input(), s.settings({})); });
    ASSERT_TRUE(s.shell.wait_for_events("dev-server-progress", 1));
    // The lock lives only until the end of this statement, so the run can take it again and see
    // that the record is missing.
    s.servers->lock()->erase(kProject);
    run.join();  // within the watchdog's period, long before the deadline
    EXPECT_TRUE(s.shell.events("dev-server-ready").empty());
    EXPECT_TRUE(s.shell.events("dev-server-error").empty());
    EXPECT_TRUE(s.servers->lock()->empty());
}

}  // namespace
}  // namespace ravel::preview
