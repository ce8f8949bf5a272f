// The start of an ACP session from a command line already built: the agent
// is spawned in its own process group, registered in the ownership ledger
// before first use, and given its connection, session state, event mapper,
// notification loop, request handler and permission bridge. The protocol
// handshake is the caller's next step (the handle's client is ready for it).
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
#include "approval/private_review_context.h"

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
    bool managed = false;  ///< orchestration-managed (also when env sets RAVELTHORN_MANAGED_ORCHESTRATION=1)
    bool isolated_read_only = false;
    bool private_review = false;  ///< a review gate's private read-only review
    std::optional<std::string> review_snapshot_root;    ///< its frozen checkout, when known
    std::optional<PrivateReviewGitScope> review_scope;  ///< its commits, when known
    std::shared_ptr<ProcessRegistrar> registrar;  ///< the application's ledger
    ReapLimits reap_limits;
    std::chrono::milliseconds exit_poll_interval{200};
    std::chrono::milliseconds exit_report_delay{2000};
    AcpShutdownTiming shutdown_timing;
    /// Kept until the child is gone (the monitor holds it): a managed
    /// session's isolation root, which the agent reads while it runs.
    std::shared_ptr<void const> keep_alive;
};

/// Starts the agent; every failure after the spawn reaps the child first.
AgentResult<std::unique_ptr<AcpProcessHandle>> start_acp_session(AppHandle const& app, AcpSessionLaunch launch);

}  // namespace ravel::agents::acp
