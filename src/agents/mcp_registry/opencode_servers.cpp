/*
 * Collects server entries from two JSON files of the same shape, the project's and then the home
 * directory's. One helper reads a file and appends to a shared vector, so a file that can't be
 * used leaves the list as it stands and doesn't stop the other. Entries are not merged: a name in
 * both files gives two results, the project's first.
 */
#include "agents/mcp_registry/opencode_servers.h"

#include "agents/mcp_registry/server_identity.h"
#include "core/app_paths.h"
#include "core/fs.h"
#include "json/json.h"

namespace ravel::agents::mcp_registry {

namespace {

// One opencode.json: an entry with a string "url" is a URL server whatever its
// other members; else a "command" array with at least one string is the
// program and its arguments; anything else is left out.
void append_opencode_file(std::filesystem::path const& file, std::vector<DiscoveredMcpServer>& out) {
    auto text = read_file(file);
    if (!text) return;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return;
    auto table = doc->find("mcp");
    if (table == doc->end() || !table->is_object()) return;
    for (auto const& [name, entry] : table->items()) {
        if (!entry.is_object()) continue;
        if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
            // Held as an optional because describe() takes one, and a set URL makes it ignore the
            // command and arguments.
            std::optional<std::string> address = url->get<std::string>();
            out.push_back(DiscoveredMcpServer{name, http_identity(*address), describe(std::nullopt, {}, address)});
            continue;
        }
        auto command = entry.find("command");
        if (command == entry.end() || !command->is_array()) continue;
        // Items that aren't strings are dropped, not rejected: ["npx", 5, "pkg"] is read as "npx"
        // with the argument "pkg".
        std::vector<std::string> words = string_items(*command);
        if (words.empty()) continue;
        std::optional<std::string> program = words.front();
        // The list has at least one word here, so begin() + 1 is valid. For ["npx", "-y", "pkg"]
        // the identity becomes "stdio:pkg" and the description "npx -y pkg".
        std::vector<std::string> args(words.begin() + 1, words.end());
        out.push_back(DiscoveredMcpServer{name, stdio_identity(*program, args), describe(program, args, std::nullopt)});
    }
}

}  // namespace

std::vector<DiscoveredMcpServer> opencode_servers(std::filesystem::path const& project_path) {
    return opencode_servers_in(project_path, home_dir());
}

std::vector<DiscoveredMcpServer> opencode_servers_in(std::filesystem::path const& project_path,
                                                     std::optional<std::filesystem::path> const& home) {
    std::vector<DiscoveredMcpServer> out;
    append_opencode_file(project_path / "opencode.json", out);
    append_opencode_file(home.value_or(std::filesystem::path(".")) / ".config" / "opencode" / "opencode.json", out);
    return out;
}

}  // namespace ravel::agents::mcp_registry
