// The two status checks of the Claude Code CLI behind the status commands:
// find the CLI (the user's override first), judge its version against the
// latest release, probe --help when undecided, ask whether the user is
// logged in; answer only the login state; and store a user-chosen executable
// as the override.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents/claude_code/claude_detection.h"
#include "agents/claude_code/claude_status.h"
#include "agents/claude_code/cli_probe.h"
#include "agents/claude_code/cli_version.h"

namespace ravel {
class AppState;
class ProjectContextHook;
}  // namespace ravel

namespace ravel::agents::claude_code {

/// The resolved-executable cache of the application state.
using ResolvedClaudePath = AsyncLocked<std::optional<std::string>>;

/// What the checks use of the application: its two caches, the project-context
/// hook told about a settings write, and where they look and how they probe.
struct CliStatusContext {
    LatestVersionCache& latest_version;
    ResolvedClaudePath& resolved_path;
    ProjectContextHook& project_context;
    std::string registry_base;
    DetectionPlaces places;
    ProbeEnvironment probes;

    /// The application's caches and hook, this machine's places, the
    /// configured registry and the application's ledger.
    static CliStatusContext of(AppState& state);
};

/// The status of the override (when it validates) or of the detected CLI,
/// classified, probed and with its login state. Never fails.
ClaudeStatus check_claude_status(CliStatusContext const& ctx);

/// Whether the Claude Code CLI reports a login. The executable is the cached
/// one (copied, the cache released at once), else a valid override, else the
/// detected CLI; without any the answer is false and nothing runs. A failed
/// probe gives its text unchanged. Writes neither the cache nor the settings.
std::expected<bool, std::string> check_claude_auth_status(CliStatusContext const& ctx);

/// Validates path, checks it like check_claude_status and stores it as the
/// override; "No valid Claude binary found at: {}" or the settings' error text.
std::expected<ClaudeStatus, std::string> set_claude_binary_override(CliStatusContext const& ctx,
                                                                     std::string const& path);

}  // namespace ravel::agents::claude_code
