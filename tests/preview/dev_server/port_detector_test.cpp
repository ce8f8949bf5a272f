/*
 * Checks the parts of port detection one by one: the choice of ports to try, the session id of a
 * project, the splitting of a dev command, and the two ways of looking at real ports. The first
 * three are compared with fixed values. The last two work on a loopback HTTP server that runs
 * inside the test process.
 */
#include "preview/dev_server/port_detector.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback_http_server.h"

namespace ravel::preview {
namespace {

std::vector<std::uint16_t> common_ports() {
    return {std::begin(kCommonDevServerPorts), std::end(kCommonDevServerPorts)};
}

TEST(Layer3Targets, ProbesCommonPortsWhileRunningAndTheOccupiedOnesOnceClosed) {
    // While the terminal runs, the occupied ports are the ones to skip and the configured port is
    // not used. Once it has closed they become the targets in ascending order, with the configured
    // port added at the end unless already there: 3000 is not doubled, 1024 follows 5174.
    struct Case {
        bool closed;
        std::set<std::uint16_t> occupied;
        std::optional<std::uint16_t> configured;
        Layer3Targets expected;
    } const cases[] = {
        {false, {3000, 5173}, 7000, {common_ports(), {3000, 5173}, "common-port scan"}},
        {true, {5174, 3000}, 3000, {{3000, 5174}, {}, "occupied-port reconnect"}},
        {true, {5174}, 1024, {{5174, 1024}, {}, "occupied-port reconnect"}},  // appended, not sorted in
        {true, {}, 7000, {{7000}, {}, "occupied-port reconnect"}},
        {true, {}, std::nullopt, {{}, {}, "occupied-port reconnect"}},
    };
    for (auto const& c : cases) EXPECT_EQ(layer3_targets(c.closed, c.occupied, c.configured), c.expected);
    EXPECT_EQ(common_ports().size(), 22u);
}

TEST(DevServerSession, IsStablePerExactProjectPath) {
    // The literal pins the derivation itself, which the comparisons of two computed ids below
    // cannot do.
    EXPECT_EQ(dev_server_session_id("abc"), "devserver-ef09e0f4");
    EXPECT_EQ(dev_server_session_id("/work/app"), dev_server_session_id("/work/app"));
    EXPECT_NE(dev_server_session_id("/work/app"), dev_server_session_id("/work/app/"));
}

TEST(DevServerCommand, SplitsAtRunsOfWhiteSpace) {
    using Split = std::pair<std::string, std::vector<std::string>>;
    struct Case {
        std::optional<std::string> command;
        Split expected;
    } const cases[] = {
        {std::nullopt, {"npm", {"run", "dev"}}},
        {" \t ", {"npm", {"run", "dev"}}},
        {"pnpm dev --host", {"pnpm", {"dev", "--host"}}},
        {"yarn  start", {"yarn", {"start"}}},
        {"bun\u3000run\u00a0dev ", {"bun", {"run", "dev"}}},  // Unicode white space too
    };
    for (auto const& c : cases) EXPECT_EQ(split_dev_command(c.command), c.expected) << c.command.value_or("<none>");
}

TEST(ProbePort, AnyHttpAnswerCountsAndASilentPortDoesNot) {
    std::uint16_t closed_port = 0;
    {
        // The inner scope stops the server, so the number it used is a port where nobody listens
        // any more.
        test::LoopbackHttpServer server([](httplib::Request const&, httplib::Response& res) { res.status = 404; });
        EXPECT_TRUE(probe_port(static_cast<std::uint16_t>(server.port())));
        closed_port = static_cast<std::uint16_t>(server.port());
    }
    EXPECT_FALSE(probe_port(closed_port, std::chrono::milliseconds(500)));
}

TEST(ScanPidPorts, FindsTheListeningPortsOfAProcess) {
    test::LoopbackHttpServer server([](httplib::Request const&, httplib::Response& res) { res.status = 200; });
    auto ports = scan_pid_ports(static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(std::find(ports.begin(), ports.end(), server.port()), ports.end());
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    EXPECT_TRUE(scan_pid_ports(0x7ffffff0u).empty());  // no such process
}

}  // namespace
}  // namespace ravel::preview
