// McpBridge: the loopback tool server of project context as the rest of the
// program asks it: the endpoint registered for a session and what a
// capability token was minted for. The project-context runtime provides the
// bridge; AppState holds it while it serves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "project_context/tools/bridge.h"

namespace ravel {

/// What a capability token was minted for.
struct McpCapabilityScope {
    std::string session_id;
    std::string project_identity;
    std::string workspace_identity;
    std::string project_root;
    std::string workspace_root;  ///< may be blank
    std::string agent_id;        ///< "claude_code", "codex", "opencode" or "grok"

    bool operator==(McpCapabilityScope const&) const = default;
};

/// The project-context tool bridge.
class McpBridge {
public:
    virtual ~McpBridge() = default;
    /// The endpoint of the capability registered for the session, if any.
    virtual std::optional<project_context::tools::bridge::InternalMcpServer> descriptor_for_session(
        std::string const& session_id) = 0;
    /// The scope of a registered, unexpired capability token, if any.
    virtual std::optional<McpCapabilityScope> verify(std::string_view capability) = 0;
    /// Revokes every capability issued for the session; how many were removed.
    /// Default: a bridge that issues none removes none.
    virtual std::size_t revoke(std::string const& session_id) { return 0; }
    /// Mints and registers a capability scoped to the session, its project
    /// and workspace and its agent (agent_name becomes the scope's agent_id);
    /// its token, blank when none was minted. Default: mints none.
    virtual std::string mint_scoped(McpCapabilityScope const& scope, std::string const& agent_name) { return {}; }
    /// The endpoint of a registered capability; none when the bridge is not
    /// serving or the capability is blank or unknown. Default: none.
    virtual std::optional<project_context::tools::bridge::InternalMcpServer> descriptor_for_capability(
        std::string const& capability) {
        return std::nullopt;
    }
    /// Application exit, on a bridge taken out of its slot: stops serving and
    /// forgets every capability. Default: nothing to stop.
    virtual void stop() {}
    /// Application exit, on a bridge held in place: as stop(), and the bridge
    /// mints, describes and verifies nothing afterwards. Default: as stop().
    virtual void shutdown() { stop(); }
};

}  // namespace ravel
