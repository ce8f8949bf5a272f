// Which application session a hook call belongs to, and whether an agent's
// call of the program's own project-context tools may run without asking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/tools/bridge.h"
#include "project_context/tools/mcp_bridge.h"

namespace ravel {
struct CommandContext;
}

namespace ravel::approval {

/// The application session of a hook call: by the hook's session id (a listed
/// or a hidden helper session), by the CLI's own session id, or by a working
/// directory that exactly one session has as its project path. None when
/// nothing matches, the cwd is ambiguous or the state is not available.
std::optional<std::string> find_wexel_session_id(CommandContext const& app,
                                                 std::optional<std::string> const& hook_session_id,
                                                 std::optional<std::string> const& cli_session_id,
                                                 std::optional<std::string> const& cwd);

/// Nothing when the project-context tool call may be approved at once, else
/// the reason token ("no-internal-server", "session-not-live", ...).
std::optional<std::string> evaluate_internal_tool(CommandContext const& app, std::string_view tool_name,
                                                  std::string const& session_id);

/// The pure decision behind evaluate_internal_tool.
std::optional<std::string> internal_tool_decision(
    std::string_view tool_name, std::string_view session_id, std::vector<std::string> const& session_roots,
    bool project_context_enabled,
    std::optional<project_context::tools::bridge::InternalMcpServer> const& descriptor,
    std::optional<McpCapabilityScope> const& scope);

/// Whether two directory texts name the same directory (texts first, then
/// their canonical paths).
bool same_root(std::string_view a, std::string_view b);

/// The capability token in a project-context endpoint URL: the text after the
/// last "/pc-mcp/" up to "/", "?" or "#"; none when missing or empty.
std::optional<std::string_view> capability_from_url(std::string_view url);

}  // namespace ravel::approval
