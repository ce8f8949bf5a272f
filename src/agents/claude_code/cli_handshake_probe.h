// The help handshake: when the version alone cannot tell whether the CLI
// speaks stream-json, its --help text is read (5 s limit) and must name the
// protocol and the two options that select it; a CLI that fails is judged
// outdated with a reason the user reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_code/claude_status.h"
#include "agents/claude_code/cli_probe.h"

namespace ravel::agents::claude_code {

/// The help tokens required, in the order they are reported.
inline constexpr std::string_view kRequiredHelpTokens[] = {"stream-json", "--input-format", "--output-format"};

/// How the help probe ended.
struct HelpProbeOutcome {
    enum class Kind { Supported, Missing, TimedOut, Failed };
    Kind kind = Kind::Supported;
    std::vector<std::string> missing;  ///< Missing: the absent tokens, in order
    std::string text;                  ///< Failed: what went wrong

    bool operator==(HelpProbeOutcome const&) const = default;
};

/// Tells the probe's pid right after the start; answers its registration.
using HelpProbeObserver = std::function<RegistrationPtr(std::optional<std::uint32_t> pid)>;

/// Probes the status record when its verdict is Unknown and it has a path;
/// the outdated reason when the probe fails, else nothing.
std::optional<std::string> probe_if_unknown(ClaudeStatus const& status,
                                            ProbeEnvironment const& env = ProbeEnvironment::system());

/// Replaces an Unknown verdict by Outdated with the reason when the probe fails.
void promote_unknown_via_probe(ClaudeStatus& status, ProbeEnvironment const& env = ProbeEnvironment::system());

/// Runs `{path} --help` within the limit, registered in the ledger.
HelpProbeOutcome probe_help_with_timeout(std::filesystem::path const& path, std::chrono::milliseconds limit,
                                         ProbeEnvironment const& env = ProbeEnvironment::system());

/// The probe itself; observer is told the pid right after the start.
HelpProbeOutcome probe_help_with_timeout_observed(std::filesystem::path const& path, std::chrono::milliseconds limit,
                                                  HelpProbeObserver const& observer, ProbeEnvironment const& env);

/// The reason text of an outcome (none for Supported).
std::optional<std::string> help_probe_reason(HelpProbeOutcome const& outcome);

}  // namespace ravel::agents::claude_code
