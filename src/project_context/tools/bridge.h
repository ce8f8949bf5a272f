// The loopback MCP bridge of project context as agent runtimes see it: the
// server entry injected into an agent session, and the masking of the
// per-session capability that every bridge URL carries in its path.
#pragma once

#include <string>
#include <string_view>

namespace ravel::project_context::tools::bridge {

/// The name under which the project-context server is injected.
inline constexpr std::string_view kProjectContextServerName = "ravelthorn_project_context";

/// One loopback MCP server to inject into an agent session.
struct InternalMcpServer {
    std::string name;
    std::string url;  ///< the bridge URL, with the session's capability in its path

    bool operator==(InternalMcpServer const&) const = default;
};

/// The text with the capability after every "/pc-mcp/" replaced by
/// "<redacted>": the run of ASCII letters, digits, "-" and "_" that follows
/// (written even when the run is empty). Text without "/pc-mcp/" comes back
/// unchanged.
std::string redact_capability(std::string_view text);

}  // namespace ravel::project_context::tools::bridge
