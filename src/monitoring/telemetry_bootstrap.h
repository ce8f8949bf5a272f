// Trace export of a new project: what the local trace receiver expects of it
// (endpoint, environment, resource attributes) and the two files written into
// its ".ravelthorn" folder, "telemetry.json" and "telemetry.env".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ravel::monitoring {

/// The trace export of one project.
struct TelemetrySetup {
    std::string project_path;
    std::string ecosystem;  ///< "node", "python", "rust", "go" or "unknown"
    std::string endpoint;   ///< http://127.0.0.1:{port}
    std::string environment;
    std::vector<std::pair<std::string, std::string>> resource_attributes;
    std::string install_hint;
};

/// Inspects the project's files; port 4318 unless the receiver is online.
TelemetrySetup setup_for(std::string const& project_path, std::string const& environment, bool receiver_online,
                         std::uint16_t port);

/// Writes ".ravelthorn/telemetry.json" and ".ravelthorn/telemetry.env";
/// without overwrite an existing file is left as it is.
std::expected<void, std::string> write_bootstrap(TelemetrySetup const& setup, bool overwrite);

}  // namespace ravel::monitoring
