#include "agents/mcp_registry/codex_servers.h"

#include <spdlog/spdlog.h>

#include "agents/codex/mcp_config.h"
#include "agents/codex/rollout.h"
#include "agents/mcp_registry/server_identity.h"

namespace ravel::agents::mcp_registry {

namespace {

std::vector<DiscoveredMcpServer> servers_of(Result<std::optional<codex::mcp_config::CodexConfig>,
                                                  codex::mcp_config::McpConfigError> const& config) {
    std::vector<DiscoveredMcpServer> out;
    if (!config || !*config) return out;
    for (auto const& [name, server] : (*config)->mcp_servers) {
        // A URL server is named by its address, a command server by its program
        // and arguments; an entry with neither still shows up under its name.
        std::string identity = server.url ? http_identity(*server.url)
                                          : stdio_identity(server.command.value_or(""), server.args);
        out.push_back(DiscoveredMcpServer{name, std::move(identity), describe(server.command, server.args, server.url)});
    }
    return out;
}

}  // namespace

std::vector<DiscoveredMcpServer> codex_servers() {
    auto config = codex::mcp_config::load_default();
    // A fallback home that is none of the user's own is never read: its
    // servers are no servers of the user's, and never reach a launch.
    if (!config && codex::rollout::codex_home_is_fallback())
        spdlog::warn("[codex] no Codex MCP servers are read: {}", config.error().message);
    return servers_of(config);
}

std::vector<DiscoveredMcpServer> codex_servers_in(std::filesystem::path const& config_file) {
    return servers_of(codex::mcp_config::load(config_file));
}

}  // namespace ravel::agents::mcp_registry
