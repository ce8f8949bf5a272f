// The local OTLP trace receiver: a loopback HTTP server that stores the
// traces a project's own services export while the user develops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace ravel {

class Database;
class LoopbackServer;

/// The standard OTLP/HTTP port, tried first.
inline constexpr std::uint16_t kOtlpHttpPort = 4318;
/// The largest export body read.
inline constexpr std::size_t kTraceBodyLimit = 10'485'760;

/// Binds 127.0.0.1:4318, else a port the system chooses, and serves
/// "/health" and "/v1/traces" until the process ends. Errors: "bind
/// telemetry receiver: {}", "read telemetry receiver address: {}".
std::expected<std::shared_ptr<LoopbackServer>, std::string> start_telemetry_server(
    std::shared_ptr<Database> db, std::uint16_t preferred_port = kOtlpHttpPort);

}  // namespace ravel
