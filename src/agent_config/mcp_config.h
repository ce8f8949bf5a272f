// The MCP servers of Claude Code's two configuration files as the server
// editor sees them: the user's ~/.claude.json ("global") and the project's
// .mcp.json ("project"). Files are read whole, changed in memory with every
// other member kept in its place, and replaced through a temporary sibling.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel {
class AppState;
}

namespace ravel::agent_config {

/// One server of one of the two files.
struct McpServerConfig {
    std::string name;
    std::string scope;        ///< "global" or "project"
    std::string server_type;  ///< "stdio", "sse" or "http"
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
};

/// ~/.claude.json (./.claude.json without a home folder).
std::filesystem::path claude_json_path();
/// {project}/.mcp.json.
std::filesystem::path project_mcp_path(std::string const& project_path);

/// The parsed document, or the read or parse error's own text.
std::expected<Json, std::string> read_json_file(std::filesystem::path const& path);
/// The servers of a "mcpServers" value in member order (none unless an object).
std::vector<McpServerConfig> parse_servers(Json const& servers, std::string const& scope);
/// The global servers, then the project's; an existing file that cannot be
/// read or parsed is the error.
std::expected<std::vector<McpServerConfig>, std::string> get_mcp_servers(
    std::filesystem::path const& global_file, std::optional<std::string> const& project_path);
/// The file of a scope as text.
std::expected<std::string, std::string> get_mcp_config_path(std::filesystem::path const& global_file,
                                                             std::string const& scope,
                                                             std::optional<std::string> const& project_path);

/// The entry to store: only the members of the server's transport.
Json build_server_json(McpServerConfig const& server);

std::expected<void, std::string> save_mcp_server_at_path(std::filesystem::path const& path, std::string const& name,
                                                         Json const& entry, bool create_if_missing);
std::expected<void, std::string> rename_mcp_server_at_path(std::filesystem::path const& path,
                                                           std::string const& old_name, std::string const& new_name);
std::expected<void, std::string> delete_mcp_server_at_path(std::filesystem::path const& path, std::string const& name);

/// The commands' bodies; project-scope writes hold the repository mutation
/// guard for the project folder, global ones take no lock.
std::expected<void, std::string> save_mcp_server(AppState& state, std::filesystem::path const& global_file,
                                                 std::optional<std::string> const& project_path,
                                                 McpServerConfig const& server);
std::expected<void, std::string> rename_mcp_server(AppState& state, std::filesystem::path const& global_file,
                                                   std::optional<std::string> const& project_path,
                                                   std::string const& old_name, std::string const& new_name,
                                                   std::string const& scope);
std::expected<void, std::string> delete_mcp_server(AppState& state, std::filesystem::path const& global_file,
                                                   std::optional<std::string> const& project_path,
                                                   std::string const& name, std::string const& scope);

}  // namespace ravel::agent_config

namespace ravel::json {

template <>
struct RecordSpec<agent_config::McpServerConfig> {
    using M = agent_config::McpServerConfig;
    static constexpr std::string_view name = "McpServerConfig";
    static constexpr FieldSpec fields[] = {
        required<&M::name>("name"),
        required<&M::scope>("scope"),
        required<&M::server_type>("serverType"),
        optional<&M::command>("command"),
        optional<&M::args>("args"),
        optional<&M::env>("env"),
        optional<&M::url>("url"),
        optional<&M::headers>("headers"),
    };
};

}  // namespace ravel::json
