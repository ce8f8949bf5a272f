// The start of an ACP session from a command line already built: the agent
// is spawned in its own process group, registered in the ownership ledger
// before first use, and given its connection, session state, event mapper,
// notification loop and request handler. The protocol handshake and the
// permission handler are the caller's next steps (the handle's client and
// permission slot are ready for them).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/acp/process_handle.h"
#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"

namespace ravel::agents::acp {

/// One ACP agent to start.
struct AcpSessionLaunch {
    std::vector<std::string> argv;                 ///< the agent's command line, program first
    std::optional<std::vector<std::string>> env;   ///< "NAME=value" entries; none inherits ours
    std::filesystem::path cwd;
    AgentId agent_id = AgentId::OpenCode;
    std::string profile_id = "opencode";   ///< "opencode" or "grok"
    std::string display_name = "OpenCode";  ///< "OpenCode" or "Grok Build"
    std::string session_id;
    bool managed = false;  ///< orchestration-managed
    bool isolated_read_only = false;
    std::shared_ptr<ProcessRegistrar> registrar;  ///< the application's ledger
    ReapLimits reap_limits;
    std::chrono::milliseconds exit_poll_interval{200};
    std::chrono::milliseconds exit_report_delay{2000};
    AcpShutdownTiming shutdown_timing;
};

/// Starts the agent; every failure after the spawn reaps the child first.
AgentResult<std::unique_ptr<AcpProcessHandle>> start_acp_session(AppHandle const& app, AcpSessionLaunch launch);

}  // namespace ravel::agents::acp
