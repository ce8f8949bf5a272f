// The command log source: runs a program once per scan, with "{since}" in
// its arguments standing for the previous successful scan, under a time-out,
// and scans its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "monitoring/scan_engine.h"
#include "monitoring/scan_types.h"
#include "process/subprocess.h"

namespace ravel::monitoring {

/// What one command source runs.
struct CommandSourceConfig {
    std::string program;
    std::vector<std::string> args;  ///< may hold "{since}"
    std::vector<std::string> patterns;
    std::chrono::seconds timeout{60};
    std::uint64_t context_lines = 40;
};

/// Builds the spawn options for the program and its final arguments.
using BuildCommand = std::function<SpawnOptions(std::string const& program, std::vector<std::string> const& args)>;
/// Called once when the time-out expires, before the child itself is killed.
using OnCommandTimeout = std::function<void(Child& child)>;

/// Runs the command and scans its standard output; the new cursor is now.
/// Every failure is an Exec error.
std::expected<std::pair<SourceScanOutcome, std::string>, SourceError> scan_command(
    CommandSourceConfig const& config, std::string since, std::string const& now, BuildCommand const& build_command,
    OnCommandTimeout const& on_timeout, ScanEngine& engine);

}  // namespace ravel::monitoring
