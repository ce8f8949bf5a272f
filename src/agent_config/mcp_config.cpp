/*
 * Lists and edits the MCP server entries kept in two JSON files: the global one, whose path the
 * caller passes in, and .mcp.json in a project folder. Reading goes from read_json_file through
 * parse_servers to one combined list. Saving, renaming and deleting pick the file by scope, then
 * read the whole document, change its mcpServers member and write everything back through
 * replace_json_file, so unrelated keys are carried along. Project writes run under the repository
 * mutation guard, global ones do not. Nothing is cached between calls.
 */
#include "agent_config/mcp_config.h"

#include <sys/stat.h>

#include <utility>

#include <spdlog/spdlog.h>

#include "agent_config/json_file.h"
#include "agents/mcp_registry/server_identity.h"
#include "core/app_paths.h"
#include "core/fs.h"
#include "core/text.h"
#include "worktree/integration_guard.h"

namespace ravel::agent_config {

namespace fs = std::filesystem;

namespace {

// The global file is never created here, so a save that finds it missing ends with this message.
constexpr std::string_view kGlobalMissingForSave = "~/.claude.json does not exist. It is managed by Claude Code.";
constexpr std::string_view kGlobalMissing = "~/.claude.json does not exist";
constexpr std::string_view kProjectPathRequired = "Project path required for project-scoped server";

// stat follows links, so a link to nowhere counts as missing, as does any other failure of stat.
bool file_exists(fs::path const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Keeps string values and drops the rest: {"A": "x", "B": 1} gives {"A": "x"}. A value that is not
// an object gives nullopt, which stays distinct from the empty map of {}.
std::optional<std::map<std::string, std::string>> string_map(Json const& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_string()) out[it.key()] = it->get<std::string>();
    return out;
}

// An absent member and one of another type look the same to the caller.
std::optional<std::string> string_member(Json const& entry, char const* key) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads one entry leniently: a member of the wrong type is treated as unset and does not fail the
// list. The transport is worked out from the entry's "type", or from which of "command" and "url"
// it has.
McpServerConfig parse_server(std::string name, Json const& entry, std::string const& scope) {
    McpServerConfig server;
    server.name = std::move(name);
    server.scope = scope;
    server.server_type = "stdio";
    // A malformed entry is still listed by name and scope, as a stdio server without a command.
    if (!entry.is_object()) return server;
    if (auto type = string_member(entry, "type")) {
        // A type string other than these two leaves "stdio" in place, even when the entry has a
        // url.
        if (*type == "sse" || *type == "http") server.server_type = *type;
    } else if (!entry.contains("command") && entry.contains("url")) {
        server.server_type = "http";
    }
    server.command = string_member(entry, "command");
    server.url = string_member(entry, "url");
    if (auto args = entry.find("args"); args != entry.end() && args->is_array())
        server.args = agents::mcp_registry::string_items(*args);
    if (auto env = entry.find("env"); env != entry.end()) server.env = string_map(*env);
    if (auto headers = entry.find("headers"); headers != entry.end()) server.headers = string_map(*headers);
    return server;
}

// The members of an object as a list, so that one can be removed the way the
// files expect: the last member takes the removed one's place.
using Members = std::vector<std::pair<std::string, Json>>;

// Copies the members in iteration order. The argument must be an object, since keys are read from
// the iterator; both callers check that first.
Members members_of(Json const& object) {
    Members out;
    for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), *it);
    return out;
}

// Inserts in list order. A key that occurred twice would keep the later value, but put_member
// prevents such lists.
Json object_of(Members const& members) {
    Json out = Json::object();
    for (auto const& [key, value] : members) out[key] = value;
    return out;
}

// Hands back the removed value, or nullopt with the list untouched. Removing b from [a, b, c, d]
// gives [a, d, c].
std::optional<Json> swap_remove(Members& members, std::string const& name) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first != name) continue;
        Json removed = std::move(members[i].second);
        // Skipped for the last member, which would otherwise be moved onto itself.
        if (i + 1 != members.size()) members[i] = std::move(members.back());
        members.pop_back();
        return removed;
    }
    return std::nullopt;
}

// An existing key keeps its position and gets the new value; a new key goes to the end. Names
// therefore stay unique.
void put_member(Members& members, std::string const& name, Json value) {
    for (auto& [key, existing] : members) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    members.emplace_back(name, std::move(value));
}

// Runs a project-scope write under the guard of the project folder.
template <class F>
std::expected<void, std::string> with_project_guard(AppState& state, std::string const& project_path, F write) {
    // The guard lives until the function returns, so write runs entirely while it is held. If it
    // cannot be had, write is not called and the guard's error is passed on.
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project_path});
    if (!guard) return std::unexpected(std::move(guard.error()));
    return write();
}

}  // namespace

fs::path claude_json_path() {
    auto home = home_dir();
    // Without a home directory the path is relative to the current directory.
    return (home ? *home : fs::path(".")) / ".claude.json";
}

fs::path project_mcp_path(std::string const& project_path) { return fs::path(project_path) / ".mcp.json"; }

// Read, encoding and syntax failures come back as plain messages without the file's name. The top
// level may be any JSON value, so callers check for an object themselves.
std::expected<Json, std::string> read_json_file(fs::path const& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error().text());
    // Tested before parsing, so that bad bytes are reported as an encoding problem and not as a
    // syntax error.
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto parsed = parse_json(*text);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
}

// A mcpServers value that is not an object yields an empty list, not an error.
std::vector<McpServerConfig> parse_servers(Json const& servers, std::string const& scope) {
    std::vector<McpServerConfig> out;
    if (!servers.is_object()) return out;
    for (auto it = servers.begin(); it != servers.end(); ++it) out.push_back(parse_server(it.key(), *it, scope));
    return out;
}

// Global servers come first, then the project's. A name present in both files appears twice, told
// apart by scope. If either file is present but cannot be read or parsed, the whole call fails and
// the servers already collected are discarded.
std::expected<std::vector<McpServerConfig>, std::string> get_mcp_servers(fs::path const& global_file,
                                                                         std::optional<std::string> const& project_path) {
    std::vector<McpServerConfig> out;
    auto add_file = [&](fs::path const& file, std::string const& scope) -> std::expected<void, std::string> {
        // A missing file is normal and simply contributes no servers.
        if (!file_exists(file)) return {};
        auto document = read_json_file(file);
        if (!document) return std::unexpected(std::move(document.error()));
        if (document->is_object()) {
            if (auto servers = document->find("mcpServers"); servers != document->end()) {
                for (auto& server : parse_servers(*servers, scope)) out.push_back(std::move(server));
            }
        }
        return {};
    };
    if (auto global = add_file(global_file, "global"); !global) return std::unexpected(std::move(global.error()));
    if (project_path) {
        if (auto project = add_file(project_mcp_path(*project_path), "project"); !project)
            return std::unexpected(std::move(project.error()));
    }
    return out;
}

// Works out the path from the scope without looking at the disk, so the file need not exist.
std::expected<std::string, std::string> get_mcp_config_path(fs::path const& global_file, std::string const& scope,
                                                            std::optional<std::string> const& project_path) {
    fs::path path;
    if (scope == "project") {
        if (!project_path) return std::unexpected(std::string("Project path required for project-scoped config"));
        path = project_mcp_path(*project_path);
    } else if (scope == "global") {
        path = global_file;
    } else {
        return std::unexpected("Invalid scope: " + scope);
    }
    // The result is returned as text, which a path with arbitrary bytes could not be.
    if (!is_valid_utf8(path.native())) return std::unexpected(std::string("Config path contains invalid characters"));
    return path.string();
}

// Writes the members that fit the transport and drops the others, so a command left on an http
// server is not saved. A stdio entry gets no "type", which parse_server reads back as stdio:
// command "npx" with args ["-y"] becomes {"command": "npx", "args": ["-y"]}. Empty lists and maps
// are left out.
Json build_server_json(McpServerConfig const& server) {
    Json entry = Json::object();
    if (server.server_type == "sse" || server.server_type == "http") {
        entry["type"] = server.server_type;
        if (server.url) entry["url"] = *server.url;
        if (server.headers && !server.headers->empty()) entry["headers"] = json::write(*server.headers);
    } else {
        if (server.command) entry["command"] = *server.command;
        if (server.args && !server.args->empty()) entry["args"] = json::write(*server.args);
        if (server.env && !server.env->empty()) entry["env"] = json::write(*server.env);
    }
    return entry;
}

// Adds or replaces one server. An unreadable or malformed file is an error and is left as it is,
// so its contents are not lost to a fresh document.
std::expected<void, std::string> save_mcp_server_at_path(fs::path const& path, std::string const& name,
                                                         Json const& entry, bool create_if_missing) {
    Json document;
    if (!file_exists(path)) {
        if (!create_if_missing) return std::unexpected(std::string(kGlobalMissingForSave));
        document = Json{{"mcpServers", Json::object()}};
    } else {
        auto read = read_json_file(path);
        if (!read) return std::unexpected(std::move(read.error()));
        document = std::move(*read);
    }
    // Must precede the lookup below, which needs an object to insert into.
    if (!document.is_object())
        return std::unexpected("Cannot save MCP server '" + name + "': the file's top level is not a JSON object");
    // Creates the member as null when it is absent, and the next line turns null into an empty
    // object. The reference points into document, so changes to servers are changes to what gets
    // written.
    auto& servers = document["mcpServers"];
    if (servers.is_null()) servers = Json::object();
    // A value of another type is refused rather than overwritten.
    if (!servers.is_object())
        return std::unexpected("Cannot save MCP server '" + name + "': mcpServers is not a JSON object");
    // Replaces the entry as a whole: members of the old one that are not in the new one are gone.
    servers[name] = entry;
    return replace_json_file(path, document);
}

// Moves the entry unchanged to its new name. Renaming a to x in [a, b, c] first gives [c, b], then
// [c, b, x]. If new_name is already taken, that server's entry is overwritten in its place and the
// list ends up one shorter.
std::expected<void, std::string> rename_mcp_server_at_path(fs::path const& path, std::string const& old_name,
                                                           std::string const& new_name) {
    auto document = read_json_file(path);
    if (!document) return std::unexpected(std::move(document.error()));
    // contains comes before the subscript, which would otherwise insert an empty mcpServers.
    if (!document->is_object() || !document->contains("mcpServers") || !(*document)["mcpServers"].is_object())
        return std::unexpected(std::string("No mcpServers found"));
    Members members = members_of((*document)["mcpServers"]);
    auto removed = swap_remove(members, old_name);
    if (!removed) return std::unexpected("Server '" + old_name + "' not found");
    put_member(members, new_name, std::move(*removed));
    (*document)["mcpServers"] = object_of(members);
    return replace_json_file(path, *document);
}

// An unknown name, or a file without mcpServers, is not an error; the file is then rewritten with
// the same data.
std::expected<void, std::string> delete_mcp_server_at_path(fs::path const& path, std::string const& name) {
    auto document = read_json_file(path);
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->is_object()) {
        if (auto servers = document->find("mcpServers"); servers != document->end() && servers->is_object()) {
            Members members = members_of(*servers);
            // members is a separate copy, so the object it came from can be replaced through the
            // iterator.
            if (swap_remove(members, name)) *servers = object_of(members);
        }
    }
    return replace_json_file(path, *document);
}

std::expected<void, std::string> save_mcp_server(AppState& state, fs::path const& global_file,
                                                 std::optional<std::string> const& project_path,
                                                 McpServerConfig const& server) {
    Json const entry = build_server_json(server);
    std::expected<void, std::string> saved;
    if (server.scope == "project") {
        if (!project_path) return std::unexpected(std::string(kProjectPathRequired));
        // The file is read inside the guarded call as well as written there, so the change is
        // based on what it holds while the guard is held. A missing .mcp.json is created.
        saved = with_project_guard(state, *project_path, [&] {
            return save_mcp_server_at_path(project_mcp_path(*project_path), server.name, entry, true);
        });
    } else if (server.scope == "global") {
        if (!file_exists(global_file)) return std::unexpected(std::string(kGlobalMissingForSave));
        saved = save_mcp_server_at_path(global_file, server.name, entry, false);
    } else {
        return std::unexpected("Invalid scope: " + server.scope);
    }
    // Name and scope are logged but not the entry, as env and headers often carry credentials.
    if (saved) spdlog::info("MCP server saved: name={}, scope={}", server.name, server.scope);
    return saved;
}

// Both scopes need an existing file, unlike a delete in a project, where a missing one counts as
// done.
std::expected<void, std::string> rename_mcp_server(AppState& state, fs::path const& global_file,
                                                   std::optional<std::string> const& project_path,
                                                   std::string const& old_name, std::string const& new_name,
                                                   std::string const& scope) {
    if (scope == "global") {
        if (!file_exists(global_file)) return std::unexpected(std::string(kGlobalMissing));
        return rename_mcp_server_at_path(global_file, old_name, new_name);
    }
    if (scope != "project") return std::unexpected("Invalid scope: " + scope);
    if (!project_path) return std::unexpected(std::string(kProjectPathRequired));
    return with_project_guard(state, *project_path, [&]() -> std::expected<void, std::string> {
        fs::path const file = project_mcp_path(*project_path);
        // Checked under the guard, right before the file is used.
        if (!file_exists(file)) return std::unexpected(std::string(".mcp.json does not exist"));
        return rename_mcp_server_at_path(file, old_name, new_name);
    });
}

// With global scope a missing file is an error. With project scope it means there is nothing to
// delete, and the call succeeds.
std::expected<void, std::string> delete_mcp_server(AppState& state, fs::path const& global_file,
                                                   std::optional<std::string> const& project_path,
                                                   std::string const& name, std::string const& scope) {
    std::expected<void, std::string> deleted;
    if (scope == "global") {
        if (!file_exists(global_file)) return std::unexpected(std::string(kGlobalMissing));
        deleted = delete_mcp_server_at_path(global_file, name);
    } else if (scope == "project") {
        if (!project_path) return std::unexpected(std::string(kProjectPathRequired));
        // Tells a deletion that reached the file from one that found none. Both come back from the
        // guard as success, and the second must not be logged as a deletion.
        bool written = false;
        deleted = with_project_guard(state, *project_path, [&]() -> std::expected<void, std::string> {
            fs::path const file = project_mcp_path(*project_path);
            if (!file_exists(file)) return {};
            written = true;
            return delete_mcp_server_at_path(file, name);
        });
        if (deleted && !written) return {};
    } else {
        return std::unexpected("Invalid scope: " + scope);
    }
    if (deleted) spdlog::info("MCP server deleted: name={}, scope={}", name, scope);
    return deleted;
}

}  // namespace ravel::agent_config
