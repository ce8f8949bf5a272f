#include "agents/mcp_registry/codex_servers.h"

#include "agents/codex/mcp_config.h"
#include "agents/codex/rollout.h"
#include "agents/mcp_registry/server_identity.h"

namespace ravel::agents::mcp_registry {

std::vector<DiscoveredMcpServer> codex_servers() {
    return codex_servers_in(codex::rollout::codex_home() / "config.toml");
}

std::vector<DiscoveredMcpServer> codex_servers_in(std::filesystem::path const& config_file) {
    std::vector<DiscoveredMcpServer> out;
    auto config = codex::mcp_config::load(config_file);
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

}  // namespace ravel::agents::mcp_registry
