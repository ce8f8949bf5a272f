// Finding a dev server's port beyond its output: the ports its process
// listens on (lsof), the HTTP probe on the loopback addresses, and the port
// list of the common-port layer. Also the synthetic session id of a project's
// dev server and the split of its command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::preview {

/// The usual dev-server ports, probed in this order while the server runs.
inline constexpr std::uint16_t kCommonDevServerPorts[] = {5173, 5174, 5175, 5176, 4173, 4174, 3000, 3001,
                                                          3002, 3030, 4000, 4200, 4321, 5000, 5500, 1234,
                                                          8000, 8080, 8081, 8888, 9000, 9090};

/// The ports the common-port layer probes, those it skips, and the label of
/// its progress messages.
struct Layer3Targets {
    std::vector<std::uint16_t> targets;
    std::set<std::uint16_t> skip;
    std::string label;
    bool operator==(Layer3Targets const&) const = default;
};

/// While the server's terminal runs: the common ports, skipping the occupied
/// ones. Once it has closed: the occupied ports ascending, then the
/// configured port when it is not among them.
Layer3Targets layer3_targets(bool terminal_closed, std::set<std::uint16_t> const& occupied,
                             std::optional<std::uint16_t> configured_port);

/// The sorted distinct ports (at least 1024) the process listens on, from
/// "lsof -i -P -n -a -p PID"; empty when lsof cannot run. Blocks (at most
/// the given time).
std::vector<std::uint16_t> scan_pid_ports(std::uint32_t pid,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Whether an HTTP server answers (any status) on 127.0.0.1 or [::1] at port;
/// both GETs go out together, each with the time limit.
bool probe_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

/// "devserver-" and the first eight hexadecimal digits of the project path's
/// SipHash-1-3 (fewer when the hash has fewer).
std::string dev_server_session_id(std::string_view project_path);

/// The dev command split at runs of white space: the program and its
/// arguments; "npm run dev" when absent or blank.
std::pair<std::string, std::vector<std::string>> split_dev_command(std::optional<std::string> const& command);

}  // namespace ravel::preview
