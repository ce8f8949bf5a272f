// The loopback MCP server an agent session is given (project context's tool
// bridge is the one there is), as the session configuration carries it.
#pragma once

#include <string>

namespace ravel::agents {

/// One loopback MCP server to inject into an agent session.
struct InternalMcpServer {
    std::string name;
    std::string url;  ///< the bridge URL, with the session's capability in its path

    bool operator==(InternalMcpServer const&) const = default;
};

}  // namespace ravel::agents
