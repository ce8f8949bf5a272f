// The launch of one Claude Code session: decides the session kind (ordinary,
// response-only or orchestration-managed), builds the command line, settings,
// hooks and environment, starts the CLI in a process group of its own,
// registers it in the ownership ledger before anything uses it, starts its
// tasks and returns its handle. Every failure after the child exists leaves
// no unowned process behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"
#include "agents/claude_code/process_tasks.h"
#include "process/semver.h"

namespace ravel::agents::claude_code {

/// What a launch takes besides the request: the ledger, the reaping and
/// monitoring waits, and how the CLI's version is read.
struct LaunchSettings {
    std::shared_ptr<ProcessRegistrar> registrar;  ///< the application's ledger
    ReapLimits reap_limits;
    ProcessTaskTiming timing;
    /// The parsed version of the executable at a path (none when unreadable).
    std::function<std::optional<SemVer>(std::filesystem::path const&)> read_version;
};

/// The launch settings of the running application.
LaunchSettings default_launch_settings();

/// Starts the CLI at binary_path for config. The approval gate (hook scripts,
/// RAVELTHORN_APPROVAL_PORT and RAVELTHORN_APPROVAL_TOKEN, and for ordinary
/// sessions --dangerously-skip-permissions) is set up only with a port and
/// the approval server's access token. Every failure is SpawnFailed.
AgentResult<std::unique_ptr<AgentProcessHandle>> launch_claude_session(AppHandle const& app,
                                                                       std::string const& binary_path,
                                                                       std::optional<std::uint16_t> approval_port,
                                                                       SessionConfig config,
                                                                       LaunchSettings const& settings);

}  // namespace ravel::agents::claude_code
