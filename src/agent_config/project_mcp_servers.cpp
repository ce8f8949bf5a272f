/*
 * Gathers MCP servers from the agent adapters and folds them into one list keyed by identity.
 * discover_project_servers asks the registered adapters in registry order and passes their
 * findings, tagged with the agent id, to merge_discovered_servers. That order matters: the first
 * finding of an identity supplies the label and detail, and later ones only add providers.
 */
#include "agent_config/project_mcp_servers.h"

#include <algorithm>
#include <map>

#include "agents/agent_types.h"
#include "agents/registry.h"

namespace ravel::agent_config {

std::vector<UnifiedMcpServer> merge_discovered_servers(
    std::vector<std::pair<std::string, std::vector<agents::DiscoveredMcpServer>>> const& by_agent) {
    std::map<std::string, UnifiedMcpServer> merged;
    for (auto const& [agent_id, servers] : by_agent) {
        for (auto const& found : servers) {
            // try_emplace leaves an existing entry untouched, so one identity found first as "git"
            // and then as "github" gives one server labelled "git" with two providers.
            auto [it, added] = merged.try_emplace(found.identity);
            UnifiedMcpServer& server = it->second;
            if (added) {
                server.identity = found.identity;
                server.label = found.name;
                server.detail = found.detail;
            }
            // The same name reported twice by one agent counts once; another name from that agent
            // becomes a provider of its own.
            bool const known = std::ranges::any_of(server.providers, [&](ServerProvider const& p) {
                return p.agent_id == agent_id && p.name == found.name;
            });
            if (!known) server.providers.push_back(ServerProvider{agent_id, found.name});
        }
    }
    std::vector<UnifiedMcpServer> out;
    out.reserve(merged.size());
    for (auto& [identity, server] : merged) out.push_back(std::move(server));
    std::stable_sort(out.begin(), out.end(), [](UnifiedMcpServer const& a, UnifiedMcpServer const& b) {
        if (a.label != b.label) return a.label < b.label;
        return a.identity < b.identity;
    });
    return out;
}

std::vector<UnifiedMcpServer> discover_project_servers(std::filesystem::path const& project_path) {
    std::vector<std::pair<std::string, std::vector<agents::DiscoveredMcpServer>>> by_agent;
    for (auto const& adapter : agents::registry::instance().adapters())
        by_agent.emplace_back(std::string(agents::agent_id_text(adapter->agent_id())),
                              adapter->discover_mcp_servers(project_path));
    return merge_discovered_servers(by_agent);
}

}  // namespace ravel::agent_config
