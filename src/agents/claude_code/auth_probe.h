// The sign-in probe: `claude auth status --json` run once as a short-lived
// child, its JSON answer turned into logged in, not logged in, or a failure
// text. Nothing is cached; every call starts a new process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_code/cli_probe.h"

namespace ravel::agents::claude_code {

/// Logged in (true), not logged in (false), or a failure text meant for
/// people (never parsed).
using AuthProbeAnswer = std::expected<bool, std::string>;

/// What the probe command left: whether it exited with status 0, and its
/// complete output.
struct AuthProbeCapture {
    bool success = false;
    std::string stdout_text;
    std::string stderr_text;
};

/// Runs `{path} auth status --json` within 5 s and classifies its answer.
AuthProbeAnswer probe_auth_status(std::filesystem::path const& path,
                                  ProbeEnvironment const& env = ProbeEnvironment::system());

/// Runs one contained command under the limit; the capture, or the failure
/// text (the operating system's message, or the deadline text).
std::expected<AuthProbeCapture, std::string> probe_command_with_timeout(std::filesystem::path const& path,
                                                                       std::vector<std::string> const& args,
                                                                       std::chrono::milliseconds limit,
                                                                       ProbeEnvironment const& env);

/// Registers the probe's pid under the auth-probe kind; null when there is
/// no pid or the ledger refused (logged).
RegistrationPtr register_probe(std::optional<std::uint32_t> pid, ProbeLedger& ledger);

/// Maps the exit and the standard output to the answer.
AuthProbeAnswer classify_response(bool success, std::string_view stdout_text);

/// Releases the registration of a reaped probe (a failure is logged).
void complete_probe_exit(pid_tracker::ProcessRegistration const* registration, ProbeLedger& ledger);

}  // namespace ravel::agents::claude_code
