/*
 * Builds a flat list of servers from one JSON file in the home directory, taking the global table
 * first and then the table of one project. Both tables pass through the same helper, which appends
 * to a shared vector, so a name present in both gives two results. A missing project entry still
 * returns the global servers.
 */
#include "agents/mcp_registry/claude_servers.h"

#include "agents/mcp_registry/server_identity.h"
#include "core/app_paths.h"
#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agents::mcp_registry {

namespace {

void append_claude_table(Json const& table, std::vector<DiscoveredMcpServer>& out) {
    if (!table.is_object()) return;
    for (auto const& [name, entry] : table.items()) {
        std::optional<std::string> command, url;
        std::vector<std::string> args;
        if (entry.is_object()) {
            // A member of the wrong type is ignored on its own: a numeric "command" beside a
            // string "url" still yields a URL server.
            if (auto it = entry.find("command"); it != entry.end() && it->is_string()) command = it->get<std::string>();
            if (auto it = entry.find("url"); it != entry.end() && it->is_string()) url = it->get<std::string>();
            if (auto it = entry.find("args"); it != entry.end()) args = string_items(*it);
        }
        std::string identity;
        // The URL wins when an entry has both members.
        if (url) {
            identity = http_identity(*url);
        } else if (command) {
            identity = stdio_identity(*command, args);
        } else {
            continue;
        }
        out.push_back(DiscoveredMcpServer{name, std::move(identity), describe(command, args, url)});
    }
}

}  // namespace

std::vector<DiscoveredMcpServer> claude_servers(std::filesystem::path const& project_path) {
    std::vector<DiscoveredMcpServer> out;
    std::filesystem::path file = home_dir().value_or(std::filesystem::path(".")) / ".claude.json";
    auto text = read_file(file);
    if (!text) return out;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return out;
    if (auto it = doc->find("mcpServers"); it != doc->end()) append_claude_table(*it, out);
    auto projects = doc->find("projects");
    if (projects == doc->end() || !projects->is_object()) return out;
    // The lookup uses the path's own text with no normalisation here, so the caller's spelling has
    // to match the key in the file.
    auto project = projects->find(utf8_lossy(project_path.native()));
    if (project == projects->end() || !project->is_object()) return out;
    if (auto it = project->find("mcpServers"); it != project->end()) append_claude_table(*it, out);
    return out;
}

}  // namespace ravel::agents::mcp_registry
