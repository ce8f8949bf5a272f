// The loopback MCP bridge of project context as agent runtimes see it: the
// server entry injected into an agent session, and the masking of the
// per-session capability that every bridge URL carries in its path.
#pragma once

#include <string>
#include <string_view>

#include "agents/internal_mcp_server.h"
#include "project_context/capability_redaction.h"

namespace ravel::project_context::tools::bridge {

/// The name under which the project-context server is injected.
inline constexpr std::string_view kProjectContextServerName = "ravelthorn_project_context";

/// The server entry an agent session gets (declared where the session
/// configuration that carries it is).
using agents::InternalMcpServer;

using project_context::redact_capability;

}  // namespace ravel::project_context::tools::bridge
