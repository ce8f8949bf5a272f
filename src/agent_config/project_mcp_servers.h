// The MCP servers that Claude Code, Codex and OpenCode would start for a
// project, as one list: a server configured by several agents, or under
// several names, is listed once with every configuration that names it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_interfaces.h"
#include "json/record.h"

namespace ravel::agent_config {

/// One configuration that names a server.
struct ServerProvider {
    std::string agent_id;
    std::string name;
};

/// One server of the merged list.
struct UnifiedMcpServer {
    std::string identity;
    std::string label;   ///< the name it was found under first
    std::string detail;  ///< the detail of that first finding
    std::vector<ServerProvider> providers;
};

/// Merges each agent's findings (in the order given) by identity, sorted by
/// label, then identity.
std::vector<UnifiedMcpServer> merge_discovered_servers(
    std::vector<std::pair<std::string, std::vector<agents::DiscoveredMcpServer>>> const& by_agent);

/// Every registered adapter's servers for the project, merged.
std::vector<UnifiedMcpServer> discover_project_servers(std::filesystem::path const& project_path);

}  // namespace ravel::agent_config

namespace ravel::json {

template <>
struct RecordSpec<agent_config::ServerProvider> {
    using P = agent_config::ServerProvider;
    static constexpr std::string_view name = "ServerProvider";
    static constexpr FieldSpec fields[] = {required<&P::agent_id>("agentId"), required<&P::name>("name")};
};

template <>
struct RecordSpec<agent_config::UnifiedMcpServer> {
    using U = agent_config::UnifiedMcpServer;
    static constexpr std::string_view name = "UnifiedMcpServer";
    static constexpr FieldSpec fields[] = {
        required<&U::identity>("identity"),
        required<&U::label>("label"),
        required<&U::detail>("detail"),
        required<&U::providers>("providers"),
    };
};

}  // namespace ravel::json
