/*
 * Turns the text of a config.toml into a CodexConfig, or into the error that stopped the reading.
 * load() and load_default() differ just in how they obtain the text; both hand it to read_text,
 * which checks the encoding before mcp_read_config parses it and mcp_read_server reads the servers
 * one by one. The first error ends the whole read, so a caller gets a complete configuration or
 * none. An absent file is an empty optional, while a file without `mcp_servers` is a configuration
 * with no servers.
 */
#include "agents/codex/mcp_config.h"

#include <fmt/format.h>

#include <system_error>
#include <toml++/toml.h>

#include "agents/codex/rollout.h"
#include "core/fs.h"
#include "core/text.h"

namespace ravel::agents::codex::mcp_config {

namespace {

McpConfigError mcp_toml_error(std::string message) {
    return McpConfigError{McpConfigError::Kind::Toml, std::move(message)};
}

std::string mcp_key_path(std::string_view server, std::string_view key) {
    return fmt::format("mcp_servers.{}.{}", server, key);
}

/// The TOML type of a node as its reader names it in errors.
std::string_view mcp_node_kind(toml::node const& node) {
    switch (node.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "none";
    }
}

// The position comes from the node itself, so the message points at the offending value and not at
// its table. For `command = 5` in the table of a server `docs` it reads: invalid type: integer,
// expected a string for key `mcp_servers.docs.command`, then line and column.
McpConfigError mcp_type_error(toml::node const& node, std::string_view expected, std::string const& key) {
    auto const& begin = node.source().begin;
    return mcp_toml_error(fmt::format("invalid type: {}, expected {} for key `{}` at line {}, column {}",
                                      mcp_node_kind(node), expected, key, begin.line, begin.column));
}

// A missing key is a success with an empty optional, while a present key of another type is an
// error. An empty string counts as present and is kept as it is.
Result<std::optional<std::string>, McpConfigError> mcp_optional_string(toml::table const& entry,
                                                                       std::string_view server,
                                                                       std::string_view key) {
    toml::node const* node = entry.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    if (auto const* text = node->as_string()) return std::optional<std::string>{text->get()};
    return std::unexpected(mcp_type_error(*node, "a string", mcp_key_path(server, key)));
}

// Keys other than `command`, `url`, `args` and `env` are ignored, so a config written for a newer
// CLI still loads. An entry with both `command` and `url`, or with neither, is accepted as it
// stands; telling the two kinds apart is left to whoever uses the result.
Result<CodexMcpServer, McpConfigError> mcp_read_server(std::string_view name, toml::node const& node) {
    toml::table const* entry = node.as_table();
    if (entry == nullptr) return std::unexpected(mcp_type_error(node, "a table", fmt::format("mcp_servers.{}", name)));
    CodexMcpServer server;
    server.command = TRY(mcp_optional_string(*entry, name, "command"));
    server.url = TRY(mcp_optional_string(*entry, name, "url"));
    if (toml::node const* args = entry->get("args")) {
        toml::array const* list = args->as_array();
        if (list == nullptr) return std::unexpected(mcp_type_error(*args, "an array of strings", mcp_key_path(name, "args")));
        // The index is needed for the error text: a number as the second argument of `docs` is
        // reported for key `mcp_servers.docs.args[1]`, counted from zero.
        for (std::size_t i = 0; i < list->size(); ++i) {
            toml::node const& item = *list->get(i);
            auto const* text = item.as_string();
            if (text == nullptr) {
                return std::unexpected(
                    mcp_type_error(item, "a string", fmt::format("{}[{}]", mcp_key_path(name, "args"), i)));
            }
            server.args.push_back(text->get());
        }
    }
    if (toml::node const* env = entry->get("env")) {
        toml::table const* vars = env->as_table();
        if (vars == nullptr) return std::unexpected(mcp_type_error(*env, "a table of strings", mcp_key_path(name, "env")));
        for (auto const& [key, value] : *vars) {
            auto const* text = value.as_string();
            if (text == nullptr) {
                return std::unexpected(
                    mcp_type_error(value, "a string", fmt::format("{}.{}", mcp_key_path(name, "env"), key.str())));
            }
            // Keys of a TOML table are unique, so emplace cannot meet an existing name and drop a
            // value here.
            server.env.emplace(std::string(key.str()), text->get());
        }
    }
    return server;
}

Result<CodexConfig, McpConfigError> mcp_read_config(std::string const& text, std::filesystem::path const& path) {
    toml::table root;
    // The parser reports syntax errors by throwing; they are turned into a Result here so that
    // callers deal with one kind of failure.
    try {
        root = toml::parse(text, path_text(path));
    } catch (toml::parse_error const& err) {
        auto const& begin = err.source().begin;
        return std::unexpected(
            mcp_toml_error(fmt::format("TOML parse error at line {}, column {}: {}", begin.line, begin.column,
                                       err.description())));
    }
    CodexConfig config;
    toml::node const* servers = root.get("mcp_servers");
    // No `mcp_servers` at all is valid and gives an empty server map, unlike the empty optional
    // that stands for a missing file.
    if (servers == nullptr) return config;
    toml::table const* table = servers->as_table();
    if (table == nullptr) return std::unexpected(mcp_type_error(*servers, "a table", "mcp_servers"));
    for (auto const& [key, node] : *table) {
        std::string name(key.str());
        // An error in one server is returned for the whole file, and the servers read before it
        // are discarded with config.
        config.mcp_servers.emplace(name, TRY(mcp_read_server(name, node)));
    }
    return config;
}

// The configuration in the text of the file at path.
Result<std::optional<CodexConfig>, McpConfigError> read_text(std::string const& text, std::filesystem::path const& path) {
    // Checked before parsing, so that a badly encoded file is reported as Io rather than as a TOML
    // syntax error.
    if (!is_valid_utf8(text)) {
        return std::unexpected(McpConfigError{McpConfigError::Kind::Io, "stream did not contain valid UTF-8"});
    }
    return std::optional<CodexConfig>{TRY(mcp_read_config(text, path))};
}

}  // namespace

Result<std::optional<CodexConfig>, McpConfigError> load(std::filesystem::path const& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // The error code overload keeps status() from throwing. Just a definite not_found counts as
    // absence; another failure, such as a directory that may not be searched, goes on to
    // read_file, whose error is then returned as Io. A file removed between the two calls is
    // likewise an Io error.
    if (status.type() == std::filesystem::file_type::not_found) return std::optional<CodexConfig>{};
    auto text = read_file(path);
    if (!text) return std::unexpected(McpConfigError{McpConfigError::Kind::Io, text.error().message()});
    return read_text(*text, path);
}

Result<std::optional<CodexConfig>, McpConfigError> load_default() {
    auto text = rollout::read_codex_config();
    if (!text) return std::unexpected(McpConfigError{McpConfigError::Kind::Io, std::move(text.error())});
    // Two layers are unwrapped: the outer result holds a refusal or read error, the inner optional
    // tells whether there was a file. The path passed below is not read again; it goes to the
    // parser as the name of the source.
    if (!*text) return std::optional<CodexConfig>{};
    return read_text(**text, rollout::codex_home() / "config.toml");
}

}  // namespace ravel::agents::codex::mcp_config
